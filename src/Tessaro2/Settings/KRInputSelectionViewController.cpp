/*
 * Drives a track's input choice: rows named "ios" list the model's hardware inputs, other rows
 * list the plug-ins that fit the track's type, and a switch clears the input. A selection first
 * changes the model by removing the old instance, making a new one and setting the track's input.
 * It then either reports through finish(), which reloads and calls the selection callback, or
 * hands off to a configuration or instrument screen without calling it. Check marks are worked out
 * afresh from the model each time a cell is shown.
 */
#include "KRInputSelectionViewController.h"

#include "KRInputPluginScreens.h"
#include "KRScreenRegistry.h"
#include "KRSettingsNavigation.h"

#include "KRModel.h"
#include "KRPlugin.h"
#include "KRSoundTrack.h"
#include "Log.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"
#include "VNUUID.h"

#include <QLabel>

namespace {

// Only mono and stereo tracks take hardware inputs and input plug-ins.
bool isAudio(const KRSoundTrack& track) { return track.type() == KRTrackTypeMono || track.type() == KRTrackTypeStereo; }

} // namespace

KRInputSelectionViewController* KRInputSelectionViewController::controllerWithTrack(
    KRModel& model, std::shared_ptr<KRSoundTrack> track, Selection selection)
{
    return new KRInputSelectionViewController(model, std::move(track), std::move(selection));
}

KRInputSelectionViewController::KRInputSelectionViewController(
    KRModel& model, std::shared_ptr<KRSoundTrack> track, Selection selection, QObject* parent)
    : VNTableViewController(QStringLiteral("KRInputSelectionViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_track(std::move(track))
    , m_selection(std::move(selection))
{
    registerProperty(
        "noInput", [this] { return noInput(); }, [this](const QVariant& v) { setNoInput(v.toBool()); });
    registerProperty("iosAvailable", [this] { return iosAvailable(); });
    registerProperty("iosNumber", [this] { return iosNumber(); });
    registerProperty("inputsNumber", [this] { return inputsNumber(); });
    setContentSizeForViewInPopover(kSettingsPopoverSize);
}

// Also true when there is no track at all.
bool KRInputSelectionViewController::noInput() const { return !m_track || !m_track->input(); }

// Only turning the switch on acts; false, or no track, changes nothing. The old input's effect is
// removed first, while its name can still be read from the track.
void KRInputSelectionViewController::setNoInput(bool none)
{
    if (!none || !m_track)
        return;
    if (m_track->input())
        m_model.removeEffectForName(*m_track->input());
    m_model.setTrackInput(m_track, std::nullopt);
    finish(std::nullopt);
}

bool KRInputSelectionViewController::iosAvailable() const { return m_track && isAudio(*m_track); }

int KRInputSelectionViewController::iosNumber() const { return int(m_model.inputs().size()); }

int KRInputSelectionViewController::inputsNumber() const { return int(plugins().size()); }

std::vector<KRInputSelectionViewController::Choice> KRInputSelectionViewController::plugins() const
{
    std::vector<Choice> choices;
    if (!m_track)
        return choices;
    // Audio tracks fit input plug-ins and music tracks fit instruments; any other type gets mask
    // 0, so no plug-in passes the bit test and the list is empty.
    const int32_t fitting = isAudio(*m_track) ? KRPluginTypeInput
        : m_track->type() == KRTrackTypeMusic ? KRPluginTypeInstrument
                                              : 0;
    for (const auto& plugin : m_model.plugins())
        if (plugin->type() & fitting)
            choices.push_back({ plugin, QString::fromStdString(plugin->title()) });
    return choices;
}

void KRInputSelectionViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name)
{
    bool checked = false;
    if (name.stringValue() == "ios") {
        const auto inputs = m_model.inputs();
        if (row < 0 || size_t(row) >= inputs.size())
            return;
        cell->textLabel()->setText(QString::fromStdString(inputs[size_t(row)].title()));
        // A hardware row is checked when the track's input name equals that input's name.
        checked = m_track && m_track->input() == inputs[size_t(row)].name();
    } else {
        const auto choices = plugins();
        if (row < 0 || size_t(row) >= choices.size())
            return;
        cell->textLabel()->setText(choices[size_t(row)].title);
        // A plug-in row is checked when the track's input names an effect whose plug-in is this
        // row's plug-in object (shared_ptr equality compares pointers).
        const auto effect = m_track && m_track->input() ? m_model.effectForName(*m_track->input()) : std::nullopt;
        checked = effect && effect->plugin == choices[size_t(row)].plugin;
    }
    cell->setAccessoryType(checked ? VNTableViewCell::Accessory::Checkmark : VNTableViewCell::Accessory::None);
    cell->layoutSubviews();
}

void KRInputSelectionViewController::didSelectCell(VNTableView*, int row, const Value& name)
{
    if (name.stringValue() == "ios")
        selectHardwareInput(row);
    else
        selectPlugin(row);
}

void KRInputSelectionViewController::selectHardwareInput(int row)
{
    const auto inputs = m_model.inputs();
    if (!m_track || row < 0 || size_t(row) >= inputs.size())
        return;
    const std::string name = inputs[size_t(row)].name();
    // The old input's effect is removed only when the input changes; choosing the current hardware
    // input again keeps it.
    if (m_track->input() != name && m_track->input())
        m_model.removeEffectForName(*m_track->input());
    m_model.setTrackInput(m_track, name);
    // Reports the track's input as read back after the set, not the name that was asked for.
    finish(m_track->input());
}

void KRInputSelectionViewController::selectPlugin(int row)
{
    const auto choices = plugins();
    if (!m_track || row < 0 || size_t(row) >= choices.size())
        return;
    const std::shared_ptr<KRPlugin> plugin = choices[size_t(row)].plugin;
    // An existing instance of the same plug-in is reused; only a different plug-in, or no current
    // instance, leads to a new one.
    std::optional<KRUnitInfo> effect = m_track->input() ? m_model.effectForName(*m_track->input()) : std::nullopt;
    if (!effect || effect->plugin != plugin) {
        if (m_track->input())
            m_model.removeEffectForName(*m_track->input());
        // Each new instance gets a fresh UUID name, and that name becomes the track's input.
        const std::string name = uuidString();
        // Failing either to add the instance or to find it afterwards clears the track's input and
        // reports none, because the previous instance was already removed above.
        if (!m_model.addEffectWithPlugin(plugin, name) || !(effect = m_model.effectForName(name))) {
            // The old instance is gone: the track must not keep naming it.
            logLine("The plug-in %s made no instance", plugin->name().c_str());
            m_model.setTrackInput(m_track, std::nullopt);
            finish(std::nullopt);
            return;
        }
        m_model.setTrackInput(m_track, name);
    }
    // Reloads before handing off, so the check marks already show the new instance.
    reload();
    // Instruments go to the registered instrument screen. If it presents, this popover is
    // dismissed and the selection callback is not called; if it does not, control falls through to
    // finish().
    if (plugin->type() & KRPluginTypeInstrument) {
        // The instrument's pads are a screen of their own: it takes this popover's place.
        QWidget* anchor = m_anchor;
        if (KRScreenRegistry::shared().present(KRScreenName::Instrument, KRScreenContext { anchor, m_track, {} })) {
            dismissSettingsPopover(this);
            return;
        }
    } else if (VNViewController* screen = inputConfigurationViewController(m_model, *plugin, *m_track->input())) {
        screen->setContentSizeForViewInPopover(contentSizeForViewInPopover());
        if (VNNavigationController* stack = settingsNavigationOf(this)) {
            stack->pushViewController(screen, true);
            return;
        }
        delete screen;
    }
    finish(plugin->name());
}

// Reloads before calling back; an empty callback is skipped.
void KRInputSelectionViewController::finish(const std::optional<std::string>& input)
{
    reload();
    if (m_selection)
        m_selection(this, input);
}

void KRInputSelectionViewController::reload()
{
    // Before the view loads there is no table to reload.
    if (isViewLoaded())
        tableView()->reloadData();
}
