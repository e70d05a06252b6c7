/*
 * Backs the session settings table: each row reads its value through a getter registered by name
 * in the constructor, and each row's action pushes another screen onto the navigation stack this
 * screen sits on. Values are read from the model's current session at the time they are asked for,
 * so a missing session shows placeholder text instead of failing. When the view loads, the screen
 * activates the shared audio session if it was inactive, and the destructor undoes only that
 * activation. Quantization titles and values come from one table, so the list screen, the row text
 * and the stored value always agree.
 */
#include "KRSessionSettingsViewController.h"

#include "KRInputConfigurationViewController.h"
#include "KROutputSettingsViewController.h"
#include "KRPreferenceViewController.h"
#include "KRSettingsNavigation.h"
#include "KRWebInstructionViewController.h"

#include "KRScreenRegistry.h"

#include "KRDeviceStatus.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "Localization.h"
#include "UserDefaults.h"
#include "VNAudioSession.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableView.h"

#include <cmath>

// Builds the list anew on each call, so titles are localized at call time; each entry is a map
// holding "Title" (localized text) and "Value" (the stored quantization number, 0 for off).
QVariantList KRQuantizationChoices()
{
    QVariantList choices;
    // The order here is the list's order, and the index the list screen reports maps straight into
    // it.
    const std::pair<const char*, int> table[] = {
        { "Off", 0 },
        { "1 - Note", 1 },
        { "1/2 - Note", 2 },
        { "1/4 - Note", 4 },
        { "1/8 - Note", 8 },
        { "1/12 - Note", 12 },
        { "1/16 - Note", 16 },
        { "1/24 - Note", 24 },
        { "1/32 - Note", 32 },
        { "1/48 - Note", 48 },
        { "1/64 - Note", 64 },
        { "1/96 - Note", 96 },
    };
    for (const auto& [title, value] : table)
        choices.append(QVariantMap { { "Title", QString::fromStdString(localized(title)) }, { "Value", value } });
    return choices;
}

namespace {

// What the audio layer opened for one direction: "<backend>: <device>"; nothing for an
// input the device did not open. The null device stands in when no sound device could be
// opened: its own name means nothing to a user, so the row says what is heard and recorded.
QString deviceText(bool input)
{
    // The open state is checked first, so no device fields are read while nothing is open.
    if (!KRDeviceStatus::isDeviceOpen())
        return QString::fromStdString(localized("Not Active"));
    const KRDeviceStatus::Device device = KRDeviceStatus::device();
    // A device with no input channels leaves the input row blank: inputChannels 0 gives an empty
    // string rather than the backend.
    if (input && device.inputChannels == 0)
        return QString();
    if (device.isStandIn) {
        if (input && KRDeviceStatus::standInRecordsTestTone())
            return QString::fromStdString(localized("Test tone"));
        return QString::fromStdString(localized("No device"));
    }
    const QString backend = QString::fromStdString(device.backend);
    const QString name = QString::fromStdString(device.name);
    // A name that repeats the backend or is empty is left out: backend "B" with name "B" or ""
    // shows "B", while name "D" shows "B: D".
    return name.isEmpty() || name == backend ? backend : QString("%1: %2").arg(backend, name);
}

} // namespace

// Returns a new screen with no parent; whoever presents or pushes it gives it an owner.
KRSessionSettingsViewController* KRSessionSettingsViewController::controller(KRModel& model)
{
    return new KRSessionSettingsViewController(model);
}

KRSessionSettingsViewController::KRSessionSettingsViewController(KRModel& model, QObject* parent)
    : VNTableViewController(QStringLiteral("KRSessionSettings"), VNTableView::Style::Grouped, parent)
    , m_model(model)
{
    // Getter-only properties are read-only rows; tempo and midiEnabled also register setters, so
    // the table can write those two back.
    registerProperty("sessionName", [this] { return sessionName(); });
    registerProperty(
        "tempo", [this] { return tempo(); }, [this](const QVariant& v) { setTempo(v.toDouble()); });
    registerProperty("timeSignature", [this] { return timeSignature(); });
    registerProperty("quantization", [this] { return quantization(); });
    registerProperty("format", [this] { return format(); });
    registerProperty("sampleRate", [this] { return sampleRate(); });
    registerProperty("cacheSize", [this] { return cacheSize(); });
    registerProperty("currentInput", [this] { return currentInput(); });
    registerProperty("currentOutput", [this] { return currentOutput(); });
    registerProperty(
        "midiEnabled", [this] { return midiEnabled(); }, [this](const QVariant& v) { setMidiEnabled(v.toBool()); });
    // The sender argument of every action is ignored.
    registerAction("selectSession:", [this](QObject*) { selectSession(); });
    registerAction("selectQuantization:", [this](QObject*) { selectQuantization(); });
    registerAction("configureInput:", [this](QObject*) { configureInput(); });
    registerAction("configureOutput:", [this](QObject*) { configureOutput(); });
    registerAction("browseBuses:", [this](QObject*) { browseBuses(); });
    registerAction("setPreference:", [this](QObject*) { setPreference(); });
    registerAction("showInstructions:", [this](QObject*) { showInstructions(); });
    setTitle(tr("Settings"));
    // Starts at the shared popover size; viewDidLoad may lower the height to fit the table.
    setContentSizeForViewInPopover(kSettingsPopoverSize);
}

KRSessionSettingsViewController::~KRSessionSettingsViewController()
{
    // Only a loaded view can have activated the session, and only when it was inactive then; a
    // session that was already active is left running.
    if (isViewLoaded() && !m_audioSessionWasActive)
        VNAudioSession::sharedInstance().setActive(false, nullptr);
}

void KRSessionSettingsViewController::viewDidLoad()
{
    VNTableViewController::viewDidLoad();
    // A short table does not leave an empty popover below it.
    VNTableView* table = tableView();
    // Sums every section's height: sections of 120 and 90 give 210, which is below 400, so the
    // popover shrinks to 210. A total of 0 keeps the size unchanged.
    double height = 0;
    for (int section = 0; section < table->numberOfSections(); ++section)
        height += table->rectForSection(section).height();
    if (height > 0) {
        QSizeF size = contentSizeForViewInPopover();
        size.setHeight(std::min(size.height(), height));
        setContentSizeForViewInPopover(size);
    }
    // Records the state before this screen changes it, so the destructor restores exactly that
    // state.
    m_audioSessionWasActive = VNAudioSession::sharedInstance().isActive();
    if (!m_audioSessionWasActive)
        VNAudioSession::sharedInstance().setActive(true, nullptr);
}

QString KRSessionSettingsViewController::sessionName() const
{
    const auto& session = m_model.currentSession();
    // No session, no title, and an empty title all show the localized "Untitled".
    if (!session || !session->title() || session->title()->empty())
        return QString::fromStdString(localized("Untitled"));
    return QString::fromStdString(*session->title());
}

double KRSessionSettingsViewController::tempo() const { return m_model.tempo(); }

void KRSessionSettingsViewController::setTempo(double tempo)
{
    // The delay is given the tempo only after the model holds the new value.
    m_model.setTempo(tempo);
    m_model.passTempoToDelay();
}

QString KRSessionSettingsViewController::timeSignature() const
{
    const auto& session = m_model.currentSession();
    if (!session)
        return QString();
    // Beats over duration: 3 and 4 give "3/4"; with no session the row is empty.
    return QString("%1/%2").arg(session->timeSignature().beats).arg(session->timeSignature().duration);
}

QString KRSessionSettingsViewController::quantization() const
{
    const auto& session = m_model.currentSession();
    // Searches the choices in order; with no session, or with a stored value absent from the table
    // such as 3, the row reads "Unknown".
    if (session)
        for (const QVariant& choice : KRQuantizationChoices())
            if (choice.toMap()["Value"].toUInt() == session->quantization())
                return choice.toMap()["Title"].toString();
    return QString::fromStdString(localized("Unknown"));
}

QString KRSessionSettingsViewController::format() const
{
    const auto& session = m_model.currentSession();
    // No session falls through 0 to the default case, as does any width other than 16, 24 or 32.
    switch (session ? session->sampleFormat() : 0) {
    case 16:
        return QString::fromStdString(localized("16 bit"));
    case 24:
        return QString::fromStdString(localized("24 bit"));
    case 32:
        return QString::fromStdString(localized("32 Float"));
    default:
        return QString::fromStdString(localized("Unknown"));
    }
}

QString KRSessionSettingsViewController::sampleRate() const
{
    const auto& session = m_model.currentSession();
    // The placeholder in the localized pattern is replaced as text: a rate of 44100 gives
    // "44100Hz" with the untranslated pattern, and no session gives "0Hz".
    return QString::fromStdString(localized("%dHz"))
        .replace("%d", QString::number(session ? session->sampleRate() : 0));
}

QString KRSessionSettingsViewController::cacheSize() const { return QString::fromStdString(localized("0.71MB")); }

QString KRSessionSettingsViewController::currentInput() const { return deviceText(true); }

QString KRSessionSettingsViewController::currentOutput() const { return deviceText(false); }

bool KRSessionSettingsViewController::midiEnabled() const
{
    // Kept only in the user defaults; nothing in this screen acts on the value.
    return UserDefaults::standard().boolForKey(kNetworkMIDIDefault);
}

void KRSessionSettingsViewController::setMidiEnabled(bool enabled)
{
    UserDefaults::standard().setBool(kNetworkMIDIDefault, enabled);
    UserDefaults::standard().synchronize();
}

VNNavigationController* KRSessionSettingsViewController::navigation() const { return settingsNavigationOf(this); }

void KRSessionSettingsViewController::push(VNViewController* screen, const QString& title)
{
    // Another group's screen that is not registered (a test without it) leads nowhere.
    if (!screen)
        return;
    // Each pushed screen gets this screen's popover size, so the popover keeps its size while
    // navigating.
    screen->setTitle(title);
    screen->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    // Without a stack nothing would own the screen, so it is deleted here.
    if (VNNavigationController* stack = navigation())
        stack->pushViewController(screen, true);
    else
        delete screen;
}

void KRSessionSettingsViewController::selectSession()
{
    // The registry may return null when no group registered this screen; push then does nothing.
    push(KRScreenRegistry::shared().makeController(KRScreenName::CurrentSession, m_model),
        QString::fromStdString(localized("Current Session")));
}

void KRSessionSettingsViewController::selectQuantization()
{
    const QVariantList choices = KRQuantizationChoices();
    // The callback holds its own copy of the choices. An index out of range or a missing session
    // changes nothing, but the list is still popped.
    auto* list = new VNListViewController(choices, [this, choices](VNListViewController*, size_t index) {
        if (index < size_t(choices.size()) && m_model.currentSession())
            m_model.currentSession()->setQuantization(choices[qsizetype(index)].toMap()["Value"].toUInt());
        if (VNNavigationController* stack = navigation())
            stack->popViewController(true);
    });
    list->setOptimizesContentSize(false);
    // kNotFound remains when the stored value matches no choice, so no row is marked.
    size_t selected = VNListViewController::kNotFound;
    if (const auto& session = m_model.currentSession())
        for (qsizetype i = 0; i < choices.size(); ++i)
            if (choices[i].toMap()["Value"].toUInt() == session->quantization())
                selected = size_t(i);
    list->setSelectedItemIndex(selected);
    // Pushed after the selection is set, so the list opens with the current value marked.
    push(list, QString::fromStdString(localized("Quantization")));
}

void KRSessionSettingsViewController::configureInput()
{
    push(KRInputConfigurationViewController::controller(m_model), QString::fromStdString(localized("Input Settings")));
}

void KRSessionSettingsViewController::configureOutput()
{
    push(KROutputSettingsViewController::controller(m_model), QString::fromStdString(localized("Output Settings")));
}

void KRSessionSettingsViewController::browseBuses()
{
    // Built through the registry like the session screen, so it can be null as well.
    push(KRScreenRegistry::shared().makeController(KRScreenName::Buses, m_model),
        QString::fromStdString(localized("Buses")));
}

void KRSessionSettingsViewController::setPreference()
{
    push(KRPreferenceViewController::controller(), QString::fromStdString(localized("Preference")));
}

void KRSessionSettingsViewController::showInstructions()
{
    // Presents the tutorials on their own, then closes the settings popover that holds this
    // screen.
    KRWebInstructionViewController::present();
    dismissSettingsPopover(this);
}
