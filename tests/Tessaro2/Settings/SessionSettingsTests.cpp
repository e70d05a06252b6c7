// The session settings screen and what it leads to: labels, quantization, tempo, the
// audio session's activation, the network MIDI switch, the pushed screens, the
// preferences and the tutorials.

#include "SettingsTestSupport.h"

#include "KZDecimalTextFieldCell.h"
#include "VNTableViewCell.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "KRInputConfigurationViewController.h"
#include "KRModel.h"
#include "KROutputSettingsViewController.h"
#include "KRPreferenceViewController.h"
#include "KRSessionSettingsViewController.h"
#include "KRWebInstructionViewController.h"
#include "MainRunLoop.h"

#include "DesktopServices.h"
#include "KRServiceCredentials.h"
#include "MainRunLoop.h"
#include "TestSupport.h"
#include "TokenStore.h"
#include "UserDefaults.h"
#include "VNAudioSession.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableView.h"

namespace {

// Fixture for the session settings screen. open() puts the screen on a navigation stack so its
// rows can push other screens.
class SessionSettingsTest : public SettingsFixture {
protected:
    // The screen on a navigation stack, its table laid out.
    KRSessionSettingsViewController* open()
    {
        navigation = std::make_unique<VNNavigationController>(KRSessionSettingsViewController::controller(*model));
        navigation->view();
        auto* screen = static_cast<KRSessionSettingsViewController*>(navigation->topViewController());
        // The table gets a size before viewWillAppear so its cells can be laid out.
        screen->tableView()->resize(280, 400);
        screen->viewWillAppear(false);
        return screen;
    }
    std::unique_ptr<VNNavigationController> navigation;
};

// One session setup and the four label texts the screen should show for it.
struct LabelCase {
    uint32_t rate;
    int32_t format;
    int32_t beats, noteValue;
    unsigned quantization;
    const char *rateText, *formatText, *signatureText, *quantizationText;
};

} // namespace

TEST_F(SessionSettingsTest, LabelsFollowTheSession)
{
    // Format 32 reads "32 Float". Format 8 and quantization 5 are not among the known values, so
    // both read "Unknown". A quantization of 0 reads "Off".
    const LabelCase cases[] = {
        { 44100, 16, 4, 4, 0, "44100Hz", "16 bit", "4/4", "Off" },
        { 48000, 24, 3, 4, 16, "48000Hz", "24 bit", "3/4", "1/16 - Note" },
        { 96000, 32, 6, 8, 96, "96000Hz", "32 Float", "6/8", "1/96 - Note" },
        { 22050, 8, 2, 4, 5, "22050Hz", "Unknown", "2/4", "Unknown" },
    };
    for (const LabelCase& c : cases) {
        // A session built with an empty title shows as "Untitled".
        auto session = std::make_shared<KRSoundSession>(c.rate, c.format, "");
        session->setTimeSignature({ c.beats, c.noteValue });
        session->setQuantization(c.quantization);
        model->setCurrentSession(session);
        KRSessionSettingsViewController screen(*model);
        EXPECT_EQ(screen.sampleRate(), c.rateText);
        EXPECT_EQ(screen.format(), c.formatText);
        EXPECT_EQ(screen.timeSignature(), c.signatureText);
        EXPECT_EQ(screen.quantization(), c.quantizationText);
        EXPECT_EQ(screen.sessionName(), "Untitled");
        EXPECT_EQ(screen.cacheSize(), "0.71MB");
        EXPECT_DOUBLE_EQ(screen.tempo(), 120);
    }
    // This is the fixture's session; the loop's local one has gone out of scope.
    session->setTitle("Demo");
    model->setCurrentSession(session);
    KRSessionSettingsViewController screen(*model);
    EXPECT_EQ(screen.sessionName(), "Demo");
}

TEST_F(SessionSettingsTest, QuantizationListStoresTheChoiceAndShowsItNextTime)
{
    // The choices, in order. The first, 0, stands for Off.
    const QVariantList choices = KRQuantizationChoices();
    ASSERT_EQ(choices.size(), 12);
    const int values[] = { 0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96 };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(choices[i].toMap()["Value"].toInt(), values[i]);

    // 7 matches no choice, so the list opens with no row selected.
    session->setQuantization(7);
    auto* screen = open();
    screen->selectQuantization();
    auto* list = qobject_cast<VNListViewController*>(navigation->topViewController());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->title(), "Quantization");
    EXPECT_EQ(list->selectedItemIndex(), VNListViewController::kNotFound) << "7 is none of the choices";
    list->tableView()->resize(280, 400);
    list->tableView()->reloadData();
    // Row 6 holds the value 16, counting 0, 1, 2, 4, 8, 12, 16.
    list->didSelectRow(list->tableView(), { 0, 6 });
    EXPECT_EQ(session->quantization(), 16u);
    // Choosing a row stores the value on the session and pops the list.
    EXPECT_EQ(navigation->viewControllers().size(), 1u) << "back to the settings";
    EXPECT_EQ(screen->quantization(), "1/16 - Note");
    screen->selectQuantization();
    list = qobject_cast<VNListViewController*>(navigation->topViewController());
    ASSERT_NE(list, nullptr);
    // When reopened, the list marks the stored value's row.
    EXPECT_EQ(list->selectedItemIndex(), 6u);
}

TEST_F(SessionSettingsTest, TempoGoesThroughTheModel)
{
    auto* screen = open();
    // setValue returns true when the "tempo" binding exists. The value goes through the model into
    // the session.
    ASSERT_TRUE(screen->setValue("tempo", 90.0));
    EXPECT_DOUBLE_EQ(model->tempo(), 90);
    EXPECT_DOUBLE_EQ(session->tempo(), 90);
    screen->setTempo(-3);
    EXPECT_DOUBLE_EQ(model->tempo(), 90) << "the model ignores a tempo that is not above 0";

    // Typed into the field: held to 10..600, with Return or by leaving the screen alone.
    KZDecimalTextFieldCell* cell = nullptr;
    // Scans every row for the decimal field cell.
    for (int section = 0; !cell && section < screen->tableView()->numberOfSections(); ++section)
        for (int row = 0; !cell && row < screen->tableView()->numberOfRows(section); ++row)
            cell = qobject_cast<KZDecimalTextFieldCell*>(screen->tableView()->cellForRow({ section, row }));
    ASSERT_NE(cell, nullptr);
    const struct {
        const char* typed;
        bool withReturn;
        double tempo;
    } cases[] = { { "0.001", false, 10 }, { "700", true, 600 }, { "98.5", false, 98.5 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        cell->txtField()->clear();
        QTest::keyClicks(cell->txtField(), c.typed);
        if (c.withReturn)
            QTest::keyClick(cell->txtField(), Qt::Key_Return);
        else
            screen->viewWillDisappear(false);
        EXPECT_DOUBLE_EQ(model->tempo(), c.tempo);
        EXPECT_EQ(cell->txtField()->text(), QString::asprintf("%.3f", c.tempo));
    }
}

// The screen activates the audio session while it lives only when it was inactive.
TEST_F(SessionSettingsTest, AnInactiveAudioSessionIsLeftInactive)
{
    VNAudioSession& audio = VNAudioSession::sharedInstance();
    // The check runs for both starting states, so the screen's restore on destruction is checked
    // in each case.
    for (bool activeBefore : { false, true }) {
        audio.setActive(activeBefore, nullptr);
        {
            // The screen is scoped so its destructor runs before the session's state is read
            // again.
            KRSessionSettingsViewController screen(*model);
            screen.view();
            EXPECT_EQ(screen.audioSessionWasActive(), activeBefore);
            EXPECT_TRUE(audio.isActive());
        }
        EXPECT_EQ(audio.isActive(), activeBefore);
    }
    // Leaves the shared audio session inactive.
    audio.setActive(false, nullptr);
}

TEST_F(SessionSettingsTest, DevicesReadNotActiveWithoutAnOpenDeviceAndTheMIDISwitchIsKept)
{
    KRSessionSettingsViewController screen(*model);
    ASSERT_FALSE(VNInputOutputAudioUnit::sharedInstance()->isDeviceOpen());
    EXPECT_EQ(screen.currentInput(), "Not Active");
    EXPECT_EQ(screen.currentOutput(), "Not Active");
    screen.setMidiEnabled(true);
    // Reloading the defaults from storage shows the switch was written there, not only held in
    // memory.
    UserDefaults::standard().reload();
    EXPECT_TRUE(UserDefaults::standard().boolForKey(KRSessionSettingsViewController::kNetworkMIDIDefault));
    EXPECT_TRUE(screen.midiEnabled());
    screen.setMidiEnabled(false);
    EXPECT_FALSE(screen.midiEnabled());
}

// Every row that leads somewhere pushes its screen under its title, at the settings'
// popover size; the screens of other groups come through the screen registry, and a
// row whose screen no group registered stays where it is.
TEST_F(SessionSettingsTest, EachRowPushesItsScreen)
{
    auto* screen = open();
    // Before the session and mixer groups register their screens, these rows push nothing.
    screen->selectSession();
    screen->browseBuses();
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    registerSessionsScreens(KRScreenRegistry::shared(), KRModel::sharedModel());
    registerMixerScreens(KRScreenRegistry::shared(), KRModel::sharedModel());
    // Each row's action, paired with the title its pushed screen must carry.
    const std::pair<void (KRSessionSettingsViewController::*)(), const char*> rows[] = {
        { &KRSessionSettingsViewController::selectSession, "Current Session" },
        { &KRSessionSettingsViewController::configureInput, "Input Settings" },
        { &KRSessionSettingsViewController::configureOutput, "Output Settings" },
        { &KRSessionSettingsViewController::browseBuses, "Buses" },
        { &KRSessionSettingsViewController::setPreference, "Preference" },
    };
    for (const auto& [action, title] : rows) {
        (screen->*action)();
        ASSERT_EQ(navigation->viewControllers().size(), 2u) << title;
        EXPECT_EQ(navigation->topViewController()->title(), title);
        EXPECT_EQ(navigation->topViewController()->contentSizeForViewInPopover().width(), 280);
        // Pops without animation so each row starts again from the settings screen.
        navigation->popViewController(false);
    }
    // A row's action reached through the table's binding.
    VNTableView* table = screen->tableView();
    table->reloadData();
    // Section 2, row 1 is bound to configureOutput.
    screen->didSelectRow(table, { 2, 1 });
    EXPECT_EQ(navigation->topViewController()->title(), "Output Settings");
    // Clears the shared registry, which the other tests also use.
    KRScreenRegistry::shared().clear();
}

// A screen reader says what each row's field or switch sets: the row's title.
TEST_F(SessionSettingsTest, EachRowsControlIsNamedByItsRow)
{
    auto* screen = open();
    screen->tableView()->reloadData();
    int controls = 0;
    // Every line edit and button inside a cell must have a non-empty accessible name equal to its
    // row's title.
    for (auto* cell : screen->tableView()->findChildren<VNTableViewCell*>()) {
        for (QWidget* control : cell->findChildren<QWidget*>()) {
            if (!qobject_cast<QLineEdit*>(control) && !qobject_cast<QAbstractButton*>(control))
                continue;
            ++controls;
            EXPECT_EQ(control->accessibleName(), cell->textLabel()->text()) << cell->objectName().toStdString();
            EXPECT_FALSE(control->accessibleName().isEmpty()) << cell->objectName().toStdString();
        }
    }
    EXPECT_GE(controls, 2) << "the tempo field and the network MIDI switch";
}

TEST_F(SessionSettingsTest, PreferencesAreWrittenThroughTheAudioSessionAndSurviveARestart)
{
    // Each setter writes through VNAudioSession::sharedInstance().
    KRPreferenceViewController screen;
    screen.setAutoStartRecording(false);
    screen.setAudioTailOnExport(true);
    EXPECT_FALSE(VNAudioSession::sharedInstance().autoStartRecording());
    EXPECT_TRUE(VNAudioSession::sharedInstance().audioTailOnExport());
    // Reloading the defaults and building a new VNAudioSession shows the values were stored, not
    // only held by the shared instance.
    UserDefaults::standard().reload();
    VNAudioSession restarted;
    EXPECT_FALSE(restarted.autoStartRecording());
    EXPECT_TRUE(restarted.audioTailOnExport());
    EXPECT_FALSE(screen.autoStartRecording());
    // Restores the values the settings had before the test changed them.
    screen.setAutoStartRecording(true);
    screen.setAudioTailOnExport(false);
}

// The online services' ids go to the settings their code reads; a secret goes to the
// desktop's secret store only, is never shown again (a stored one reads as a mask), and
// clearing its field forgets it.
TEST_F(SessionSettingsTest, ServiceIdsGoToTheSettingsAndSecretsToTheSecretStoreOnly)
{
    auto store = std::make_shared<MemoryTokenStore>();
    // The shared store becomes an in-memory one, so lookups can be checked directly.
    TokenStore::setShared(store);
    // Runs the main loop, processing events, for up to 20 s until done() holds. Returns false on
    // timeout.
    auto settle = [](const std::function<bool()>& done) {
        return MainRunLoop::main().runUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            20);
    };
    // The screen's text field of the row with that title, as the user reaches it.
    auto open = [&](std::unique_ptr<KRPreferenceViewController>& screen) {
        // The secrets are looked up asynchronously, so the fields are read only once the lookup
        // has finished.
        screen = std::make_unique<KRPreferenceViewController>();
        EXPECT_TRUE(settle([&] { return !screen->isLookingUpSecrets(); }));
        screen->tableView()->resize(400, 900);
        screen->tableView()->reloadData();
    };
    // Finds a field by its accessible name. It fails the test and returns nullptr when none
    // matches.
    auto field = [](KRPreferenceViewController& screen, const QString& title) -> QLineEdit* {
        for (QLineEdit* edit : screen.view()->findChildren<QLineEdit*>())
            if (edit->accessibleName() == title)
                return edit;
        ADD_FAILURE() << "no field " << title.toStdString();
        return nullptr;
    };
    // Selecting all makes the typed text replace what was there. For empty text, Backspace deletes
    // the selection. Return then commits.
    auto type = [](QLineEdit* edit, const QString& text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        if (text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Return);
    };

    std::unique_ptr<KRPreferenceViewController> screen;
    open(screen);
    // The surrounding spaces are trimmed before the value is stored.
    type(field(*screen, "YouTube Client ID"), " 1234-abc.apps ");
    type(field(*screen, "Dropbox App Key"), "dbkey15chars");
    QLineEdit* secret = field(*screen, "YouTube Client Secret");
    // The secret field hides what is typed.
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    type(secret, "s3cret-value");
    // The store is written asynchronously, so the test waits for the value to arrive.
    ASSERT_TRUE(
        settle([&] { return store->lookup("YouTubeClientSecret") == std::optional<std::string>("s3cret-value"); }));
    EXPECT_EQ(UserDefaults::standard().stringForKey("YouTubeClientID"), "1234-abc.apps");
    EXPECT_EQ(UserDefaults::standard().stringForKey("DropboxAppKey"), "dbkey15chars");
    EXPECT_EQ(KRServiceCredentials::clientSecret(KRService::YouTube, *store), "s3cret-value");
    // The settings file must not contain the secret.
    EXPECT_EQ(TestSupport::readFile(UserDefaults::standard().file()).find("s3cret"), std::string::npos)
        << "no secret in the settings file";

    // Opened again: the secret reads as a mask; leaving it untouched keeps it.
    open(screen);
    secret = field(*screen, "YouTube Client Secret");
    // A stored secret is shown only as the mask.
    EXPECT_EQ(secret->text(), KRPreferenceViewController::kStoredSecretMask);
    EXPECT_EQ(field(*screen, "YouTube Client ID")->text(), "1234-abc.apps");
    // A secret that was never stored shows an empty field.
    EXPECT_TRUE(field(*screen, "SoundCloud Client Secret")->text().isEmpty());
    // Typing into the mask replaces it; clearing forgets the secret.
    type(secret, "other");
    ASSERT_TRUE(settle([&] { return store->lookup("YouTubeClientSecret") == std::optional<std::string>("other"); }));
    // Clearing the field removes the secret from the store.
    type(secret, "");
    ASSERT_TRUE(settle([&] { return !store->lookup("YouTubeClientSecret"); }));
    type(field(*screen, "YouTube Client ID"), "");
    EXPECT_TRUE(UserDefaults::standard().stringForKey("YouTubeClientID").empty());

    // Destroys the screen before the shared token store is reset.
    screen.reset();
    UserDefaults::standard().removeObject("DropboxAppKey");
    TokenStore::setShared(nullptr);
}

// The tutorials open in the desktop's browser: the recorder takes the call, nothing is
// launched. The page is said to be open only once the desktop took it; a browser that
// cannot start, at once or after the desktop looked for one, is said so and Done still
// closes.
TEST_F(SessionSettingsTest, TutorialsOpenInTheBrowser)
{
    // Recorded calls replace launching anything, and the flags below choose how the call turns
    // out.
    auto recorder = std::make_shared<RecordingDesktopServices>();
    DesktopServices::setShared(recorder);
    // Waits up to 10 s for the status to leave its "Opening" text, then returns it.
    auto settled = [](KRWebInstructionViewController& screen) {
        MainRunLoop::main().runUntil([&] { return !screen.status().contains(QString::fromUtf8("Opening")); }, 10);
        return screen.status();
    };
    {
        KRWebInstructionViewController screen;
        // Loading the view makes exactly one OpenURL call, with the default tutorial address.
        screen.view();
        const auto calls = recorder->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, RecordingDesktopServices::Kind::OpenURL);
        EXPECT_EQ(calls[0].target, KRWebInstructionViewController::kDefaultURL);
        EXPECT_TRUE(screen.status().startsWith("Opening"));
        EXPECT_EQ(settled(screen), "The tutorials are open in your web browser.");

        // The call itself succeeds, but the desktop then reports no browser, and the status says
        // so once it settles.
        recorder->desktopTakesIt = false; // xdg-open found no browser
        EXPECT_TRUE(screen.loadUrl());
        EXPECT_TRUE(settled(screen).startsWith("No web browser opened")) << screen.status().toStdString();

        // When the call fails at once, loadUrl returns false and the status is set right away.
        recorder->succeeds = false;
        EXPECT_FALSE(screen.loadUrl());
        EXPECT_TRUE(screen.status().startsWith("No web browser opened")) << screen.status().toStdString();
        screen.done();
    }
    DesktopServices::setShared(nullptr);
}

// An opener that tries browsers for 4 s and then finds none (xdg-open's status 3): the
// screen waits for its end, never calls the page open, and says that no browser opened.
TEST_F(SessionSettingsTest, TheTutorialsWaitForTheOpenersEndAndSayWhenNoBrowserOpened)
{
    // The script sleeps 4 s and then exits with status 3.
    const std::filesystem::path bin = TestSupport::home() / "slow-opener";
    std::filesystem::create_directories(bin);
    {
        std::ofstream opener(bin / "xdg-open");
        opener << "#!/bin/sh\nsleep 4\nexit 3\n";
    }
    // owner_all includes the execute bit, so the script can run.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The current PATH is kept for restoring, with a fallback when it is unset.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Prepending the directory makes this script the xdg-open that gets found.
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    DesktopServices::setShared(std::make_shared<XdgDesktopServices>());
    {
        KRWebInstructionViewController screen;
        screen.view();
        // Records each distinct status, so an interim "are open" message would be caught even if
        // it was later replaced.
        std::vector<QString> shown { screen.status() };
        MainRunLoop::main().runUntil(
            [&] {
                if (shown.back() != screen.status())
                    shown.push_back(screen.status());
                return !screen.status().startsWith("Opening");
            },
            60);
        // The status must end as "No web browser opened" and mention "no application" once the
        // opener exits.
        EXPECT_TRUE(screen.status().startsWith("No web browser opened")) << screen.status().toStdString();
        EXPECT_TRUE(screen.status().contains("no application")) << screen.status().toStdString();
        for (const QString& status : shown)
            EXPECT_FALSE(status.contains("are open")) << status.toStdString();
    }
    // Restores the saved PATH.
    setenv("PATH", path.c_str(), 1);
    DesktopServices::setShared(nullptr);
}

TEST_F(SessionSettingsTest, InputSettingsAreViewsOfTheAudioSession)
{
    KRInputConfigurationViewController screen(*model);
    VNAudioSession& audio = VNAudioSession::sharedInstance();
    // Echo suppression is the inverse of bypassing voice processing.
    screen.setEchoSuppressionEnabled(false);
    EXPECT_TRUE(audio.bypassesVoiceProcessing());
    screen.setEchoSuppressionEnabled(true);
    EXPECT_FALSE(audio.bypassesVoiceProcessing());
    screen.setAGCEnabled(true);
    EXPECT_TRUE(audio.AGCEnabled());
    screen.setAGCEnabled(false);
    screen.setBluetoothEnabled(true);
    EXPECT_TRUE(screen.bluetoothEnabled());
    screen.setBluetoothEnabled(false);

    // "Additional Inputs" lists the input plug-ins only, in registry order.
    KRInputPluginsViewController plugins(*model);
    // The fixture registers no plug-ins, so the list starts empty. Plug-ins registered after
    // construction are counted too.
    EXPECT_EQ(plugins.numberOfPlugins(), 0);
    model->registerPlugin(std::make_shared<StandInPlugin>("radio", KRPluginTypeInput));
    model->registerPlugin(std::make_shared<StandInPlugin>("pads", KRPluginTypeInstrument));
    model->registerPlugin(std::make_shared<StandInPlugin>("other", KRPluginTypeInput));
    EXPECT_EQ(plugins.numberOfPlugins(), 2);
    VNTableView* table = plugins.tableView();
    table->resize(280, 400);
    table->reloadData();
    // Row 1 is the second input plug-in in registry order. The instrument in between is left out.
    EXPECT_EQ(table->cellForRow({ 0, 1 })->textLabel()->text(), "other title");
}

// The voice-processing switches are reached and toggled from the keyboard, each named
// by its row, and what they toggle is what the I/O unit opens with.
TEST_F(SessionSettingsTest, TheVoiceProcessingSwitchesAnswerTheKeyboard)
{
    VNAudioSession& audio = VNAudioSession::sharedInstance();
    // Both start off, so the first Space press turns each one on.
    audio.setBypassesVoiceProcessing(true);
    audio.setAGCEnabled(false);
    KRInputConfigurationViewController screen(*model);
    screen.view();
    screen.tableView()->resize(280, 400);
    screen.tableView()->reloadData();
    struct Case {
        const char* name;
        std::function<bool()> on;
    };
    const Case cases[] = {
        { "Echo Suppression", [&] { return !audio.bypassesVoiceProcessing(); } },
        { "Automatic Gain", [&] { return audio.AGCEnabled(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QCheckBox* found = nullptr;
        // If several boxes share the name, the last one found is used.
        for (auto* box : screen.tableView()->findChildren<QCheckBox*>())
            if (box->accessibleName() == QString::fromLatin1(c.name))
                found = box;
        ASSERT_TRUE(found);
        // The box must take Tab focus so the keyboard can reach it.
        EXPECT_TRUE(found->focusPolicy() & Qt::TabFocus);
        // Space toggles the focused box, and the state is then checked on the shared session.
        QTest::keyClick(found, Qt::Key_Space);
        EXPECT_TRUE(c.on());
        QTest::keyClick(found, Qt::Key_Space);
        EXPECT_FALSE(c.on());
    }
}
