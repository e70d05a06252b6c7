/*
 * Configures one effect instance, found by `m_name`, with a list of inter-app sources to choose
 * from. The choice is stored as that effect's "Source" parameter, and an empty value means
 * autoassignment. `m_sources` is refilled when the controller is built, before the view appears,
 * and when a new lister is set. A lister, when set, replaces `KRInputPlugins::interAppSources`.
 * Every change of choice goes through `choose`, which writes the parameter and reloads the table.
 */
#include "ABInstanceConfigurationViewController.h"

#include "KRSettingsNavigation.h"

#include "KRInputPlugins.h"
#include "KRModel.h"

#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>

ABInstanceConfigurationViewController::ABInstanceConfigurationViewController(
    KRModel& model, std::string name, QObject* parent)
    : VNTableViewController(
        QStringLiteral("ABInstanceConfigurationViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_name(std::move(name))
{
    registerProperty("numberOfSources", [this] { return numberOfSources(); });
    registerProperty(
        "autoassignment", [this] { return autoassignment(); },
        [this](const QVariant& v) { setAutoassignment(v.toBool()); });
    setContentSizeForViewInPopover(kSettingsPopoverSize);
    refreshSources();
}

void ABInstanceConfigurationViewController::refreshSources()
{
    // A set lister takes precedence over the plugins' list of sources.
    m_sources = m_sourceLister ? m_sourceLister() : KRInputPlugins::interAppSources();
}

void ABInstanceConfigurationViewController::setSourceLister(std::function<std::vector<ABSource>()> lister)
{
    m_sourceLister = std::move(lister);
    // The new lister takes effect at once: the sources are refilled and the table redrawn.
    refreshSources();
    reload();
}

void ABInstanceConfigurationViewController::viewWillAppear(bool animated)
{
    // The sources are refreshed before the base class handles the appearance, so new or vanished
    // programs show up each time the screen opens.
    refreshSources();
    VNTableViewController::viewWillAppear(animated);
}

std::string ABInstanceConfigurationViewController::chosenSource() const
{
    const auto input = m_model.effectForName(m_name);
    // A default iterator stands in when the effect is missing; the next line never compares it
    // because `input` is then false.
    const auto source = input ? input->parameters.find("Source") : Value::Dictionary::const_iterator();
    // A missing effect or a missing "Source" gives an empty string, which reads as autoassignment.
    return input && source != input->parameters.end() ? source->second.stringValue() : std::string();
}

bool ABInstanceConfigurationViewController::autoassignment() const { return chosenSource().empty(); }

void ABInstanceConfigurationViewController::choose(const std::string& source)
{
    m_model.setEffectParameters(m_name, { { "Source", Value(source) } });
    reload();
}

void ABInstanceConfigurationViewController::setAutoassignment(bool automatic)
{
    // Turning autoassignment on clears "Source". Turning it off only redraws, because a source
    // must be chosen from a row.
    if (automatic && !autoassignment())
        choose({});
    else
        reload();
}

bool ABInstanceConfigurationViewController::isSourceAvailable(int row) const
{
    if (row < 0 || size_t(row) >= m_sources.size())
        return false;
    // A row needs to be in range and its source free for this effect, as `isInterAppSourceFree`
    // decides.
    return KRInputPlugins::isInterAppSourceFree(m_model, m_name, m_sources[size_t(row)].name);
}

void ABInstanceConfigurationViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    if (row < 0 || size_t(row) >= m_sources.size())
        return;
    const ABSource& source = m_sources[size_t(row)];
    cell->textLabel()->setText(QString::fromStdString(source.name));
    // The program's output ports, by their short names.
    QStringList ports;
    for (const std::string& port : source.ports)
        ports.append(QString::fromStdString(port.substr(port.find(':') + 1)));
    if (cell->detailTextLabel())
        cell->detailTextLabel()->setText(ports.join(", "));
    // Only an exact name match is checked, so under autoassignment no row is checked.
    const bool checked = chosenSource() == source.name;
    cell->setValue(checked);
    cell->setAccessoryType(checked ? VNTableViewCell::Accessory::Checkmark : VNTableViewCell::Accessory::None);
    const bool available = isSourceAvailable(row);
    // Unavailable sources are drawn disabled; selecting them does nothing.
    cell->setCellEnabled(available);
    cell->setEnabled(available);
    cell->textLabel()->setEnabled(available);
    cell->layoutSubviews();
}

void ABInstanceConfigurationViewController::didSelectCell(VNTableView*, int row, const Value&)
{
    // Both a tap and a value change on the cell choose the row's source, and only when it is
    // available.
    if (isSourceAvailable(row))
        choose(m_sources[size_t(row)].name);
}

void ABInstanceConfigurationViewController::cellDidChangeValue(VNTableView*, int row, const Value&, const QVariant&)
{
    if (isSourceAvailable(row))
        choose(m_sources[size_t(row)].name);
}

void ABInstanceConfigurationViewController::reload()
{
    if (isViewLoaded())
        tableView()->reloadData();
}
