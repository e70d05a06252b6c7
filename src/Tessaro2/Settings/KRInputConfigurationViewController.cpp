/*
 * Backs the "Input Settings" table and its "Additional Inputs" page. Each switch row reads and
 * writes the shared audio session through a registered key, and the action row pushes a page
 * listing the model's input-type plug-ins onto the settings navigation stack. Neither controller
 * keeps a copy of any setting: every getter asks the session or the model again, so rows show
 * whatever the shared state holds when they are drawn.
 */
#include "KRInputConfigurationViewController.h"

#include "KRSettingsNavigation.h"

#include "KRModel.h"
#include "KRPlugin.h"
#include "Localization.h"
#include "VNAudioSession.h"
#include "VNNavigationController.h"
#include "VNTableViewCell.h"

#include <QLabel>

KRInputConfigurationViewController* KRInputConfigurationViewController::controller(KRModel& model)
{
    return new KRInputConfigurationViewController(model);
}

KRInputConfigurationViewController::KRInputConfigurationViewController(KRModel& model, QObject* parent)
    : VNTableViewController(QStringLiteral("KRInputConfigurationViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
{
    // Each key is tied to a getter and a setter on this controller, so a row naming that key reads
    // and writes the shared session through them.
    registerProperty(
        "echoSuppressionEnabled", [this] { return echoSuppressionEnabled(); },
        [this](const QVariant& v) { setEchoSuppressionEnabled(v.toBool()); });
    registerProperty(
        "AGCEnabled", [this] { return AGCEnabled(); }, [this](const QVariant& v) { setAGCEnabled(v.toBool()); });
    registerProperty(
        "bluetoothEnabled", [this] { return bluetoothEnabled(); },
        [this](const QVariant& v) { setBluetoothEnabled(v.toBool()); });
    registerAction("configureAdditionalInputs:", [this](QObject*) { configureAdditionalInputs(); });
}

// Echo suppression is the inverse of the session's voice-processing bypass: on means the bypass is
// off, and setting it writes the negated flag.
bool KRInputConfigurationViewController::echoSuppressionEnabled() const
{
    return !VNAudioSession::sharedInstance().bypassesVoiceProcessing();
}

void KRInputConfigurationViewController::setEchoSuppressionEnabled(bool enabled)
{
    VNAudioSession::sharedInstance().setBypassesVoiceProcessing(!enabled);
}

bool KRInputConfigurationViewController::AGCEnabled() const { return VNAudioSession::sharedInstance().AGCEnabled(); }

void KRInputConfigurationViewController::setAGCEnabled(bool enabled)
{
    VNAudioSession::sharedInstance().setAGCEnabled(enabled);
}

bool KRInputConfigurationViewController::bluetoothEnabled() const
{
    return VNAudioSession::sharedInstance().allowsBluetooth();
}

void KRInputConfigurationViewController::setBluetoothEnabled(bool enabled)
{
    VNAudioSession::sharedInstance().setAllowsBluetooth(enabled);
}

// Does nothing when this controller sits on no settings navigation stack, so the plug-in page is
// only created when there is a stack to push it on.
void KRInputConfigurationViewController::configureAdditionalInputs()
{
    VNNavigationController* stack = settingsNavigationOf(this);
    if (!stack)
        return;
    auto* plugins = KRInputPluginsViewController::controller(m_model);
    plugins->setTitle(QString::fromStdString(localized("Additional Inputs")));
    // The pushed page is given this page's popover size, so both pages share one size.
    plugins->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    stack->pushViewController(plugins, true);
}

namespace {

// Filters the model's plug-ins by the input bit of their type mask and keeps registry order; a
// plug-in whose type also has other bits set still counts.
std::vector<std::shared_ptr<KRPlugin>> inputPlugins(const KRModel& model)
{
    std::vector<std::shared_ptr<KRPlugin>> found;
    for (const auto& plugin : model.plugins())
        if (plugin->type() & KRPluginTypeInput)
            found.push_back(plugin);
    return found;
}

} // namespace

KRInputPluginsViewController* KRInputPluginsViewController::controller(KRModel& model)
{
    return new KRInputPluginsViewController(model);
}

KRInputPluginsViewController::KRInputPluginsViewController(KRModel& model, QObject* parent)
    : VNTableViewController(QStringLiteral("KRInputPluginsViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
{
    registerProperty("numberOfPlugins", [this] { return numberOfPlugins(); });
    registerProperty("numberOfInputs", [this] { return numberOfInputs(); });
}

int KRInputPluginsViewController::numberOfPlugins() const { return int(inputPlugins(m_model).size()); }

// One less than the hardware inputs, floored at zero so an empty list gives 0 rather than -1; for
// example, 3 inputs give 2.
int KRInputPluginsViewController::numberOfInputs() const { return std::max(0, int(m_model.inputs().size()) - 1); }

void KRInputPluginsViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    // The plug-in list is rebuilt for each cell; a row outside it leaves the cell untouched.
    const auto plugins = inputPlugins(m_model);
    if (row < 0 || size_t(row) >= plugins.size())
        return;
    cell->textLabel()->setText(QString::fromStdString(plugins[size_t(row)]->title()));
    cell->setAccessoryType(VNTableViewCell::Accessory::DisclosureIndicator);
    cell->layoutSubviews();
}
