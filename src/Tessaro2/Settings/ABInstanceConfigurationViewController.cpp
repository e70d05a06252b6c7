#include "ABInstanceConfigurationViewController.h"

#include "KRSettingsNavigation.h"

#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>

ABInstanceConfigurationViewController::ABInstanceConfigurationViewController(std::shared_ptr<ABPluginInstance> instance,
                                                                             QObject* parent)
    : VNTableViewController(QStringLiteral("ABInstanceConfigurationViewController"), VNTableView::Style::Grouped,
                            parent)
    , m_instance(std::move(instance))
{
    registerProperty("numberOfSources", [this] { return numberOfSources(); });
    registerProperty("autoassignment", [this] { return autoassignment(); },
                     [this](const QVariant& v) { setAutoassignment(v.toBool()); });
    setContentSizeForViewInPopover(kSettingsPopoverSize);
    refreshSources();
}

void ABInstanceConfigurationViewController::refreshSources()
{
    m_sources = m_sourceLister ? m_sourceLister() : ABPlugin::plugin()->sources();
}

void ABInstanceConfigurationViewController::setSourceLister(std::function<std::vector<ABSource>()> lister)
{
    m_sourceLister = std::move(lister);
    refreshSources();
    reload();
}

void ABInstanceConfigurationViewController::viewWillAppear(bool animated)
{
    refreshSources();
    VNTableViewController::viewWillAppear(animated);
}

bool ABInstanceConfigurationViewController::autoassignment() const { return !m_instance || !m_instance->source(); }

void ABInstanceConfigurationViewController::setAutoassignment(bool automatic)
{
    if (automatic && m_instance && m_instance->source()) {
        ABPlugin::plugin()->removePluginInstanceForSourceName(m_instance->source()->name);
        m_instance->setSource(std::nullopt);
    }
    reload();
}

bool ABInstanceConfigurationViewController::isSourceAvailable(int row) const
{
    if (row < 0 || size_t(row) >= m_sources.size())
        return false;
    ABPluginInstance* bound = ABPlugin::plugin()->pluginInstanceForSourceName(m_sources[size_t(row)].name);
    return !bound || bound == m_instance.get();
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
    const bool checked = m_instance && m_instance->source() && m_instance->source()->name == source.name;
    cell->setValue(checked);
    cell->setAccessoryType(checked ? VNTableViewCell::Accessory::Checkmark : VNTableViewCell::Accessory::None);
    const bool available = isSourceAvailable(row);
    cell->setCellEnabled(available);
    cell->setEnabled(available);
    cell->textLabel()->setEnabled(available);
    cell->layoutSubviews();
}

void ABInstanceConfigurationViewController::didSelectCell(VNTableView*, int row, const Value&)
{
    if (!m_instance || !isSourceAvailable(row))
        return;
    const ABSource source = m_sources[size_t(row)];
    ABPlugin::plugin()->setPluginInstance(m_instance.get(), source.name);
    m_instance->setSource(source);
    reload();
}

void ABInstanceConfigurationViewController::cellDidChangeValue(VNTableView*, int row, const Value&, const QVariant&)
{
    if (m_instance && isSourceAvailable(row))
        ABPlugin::plugin()->setPluginInstance(m_instance.get(), m_sources[size_t(row)].name);
}

void ABInstanceConfigurationViewController::reload()
{
    if (isViewLoaded())
        tableView()->reloadData();
}
