// Choosing a track's input: hardware inputs for audio tracks, instances of input
// plug-ins or instruments, no input; and the output settings.

#include "SettingsTestSupport.h"

#include "VNTableViewCell.h"

#include <QLabel>

#include "ABInstanceConfigurationViewController.h"
#include "KRInputPluginScreens.h"
#include "KRInputSelectionViewController.h"
#include "KROutputSettingsViewController.h"
#include "SCRadioGenresViewController.h"

#include "KRVolumeCell.h"

#include "ABPlugin.h"
#include "AudioSession.h"
#include "SCRadioDirectory.h"
#include "SCRadioInput.h"
#include "SystemVolume.h"
#include "UserDefaults.h"
#include "VNAudioSession.h"
#include "VNNavigationController.h"
#include "VNTableView.h"

#include <QLabel>
#include <QSlider>

namespace {

// Fixture for the input selection screen. SetUp registers one input plug-in and two instrument
// plug-ins with the model, so each track kind gets a known list. open() builds the screen and
// records every choice the screen reports, in order, in selections.
class InputSelectionTest : public SettingsFixture {
protected:
    void SetUp() override
    {
        // The base fixture's SetUp runs first, before model is used for the registrations below.
        SettingsFixture::SetUp();
        input = std::make_shared<StandInPlugin>("stand-in input", KRPluginTypeInput);
        drums = std::make_shared<StandInPlugin>("drums", KRPluginTypeInstrument);
        keys = std::make_shared<StandInPlugin>("keys", KRPluginTypeInstrument);
        // Registration order sets the order of the rows. On a music track drums is index 0 and
        // keys is index 1, which is what the selectPlugin(0) and selectPlugin(1) calls below rely
        // on.
        for (const auto& plugin : { input, drums, keys })
            model->registerPlugin(plugin);
    }
    // Builds the screen for the track, with a callback that appends each reported choice to
    // selections. It puts the screen on a navigation stack so a configuration screen it pushes has
    // somewhere to go. It then loads the view, sizes the table and calls viewWillAppear so the
    // rows exist before the test reads them.
    KRInputSelectionViewController* open(const std::shared_ptr<KRSoundTrack>& track)
    {
        auto* screen = KRInputSelectionViewController::controllerWithTrack(
            *model, track, [this](KRInputSelectionViewController*, const std::optional<std::string>& chosen) {
                // chosen is nullopt when the track ends up with no input, and otherwise a name.
                selections.push_back(chosen);
            });
        // Assigning here destroys the navigation controller from any earlier open() call in the
        // same test.
        navigation = std::make_unique<VNNavigationController>(screen);
        navigation->view();
        // The table needs a size before cellForRow can hand out laid-out cells.
        screen->tableView()->resize(280, 400);
        screen->viewWillAppear(false);
        return screen;
    }
    // Returns the titles of the plug-in choices the screen offers, in screen order. A
    // StandInPlugin's title is its name followed by " title", as the expectations below show.
    std::vector<QString> titles(KRInputSelectionViewController* screen)
    {
        std::vector<QString> found;
        for (const auto& choice : screen->plugins())
            found.push_back(choice.title);
        return found;
    }

    std::shared_ptr<StandInPlugin> input, drums, keys;
    std::unique_ptr<VNNavigationController> navigation;
    // One entry per callback from the screen, oldest first. nullopt means "no input".
    std::vector<std::optional<std::string>> selections;
};

} // namespace

TEST_F(InputSelectionTest, EachTrackKindListsItsOwnInputs)
{
    auto mono = addTrack(KRTrackTypeMono);
    // "mic" becomes the current input, so exactly one hardware row should carry a checkmark. That
    // row shows the display text "Microphone", not the id "mic".
    model->setTrackInput(mono, std::string("mic"));
    auto* screen = open(mono);
    EXPECT_TRUE(screen->iosAvailable());
    // The hardware row count comes straight from the model's input list.
    EXPECT_EQ(screen->iosNumber(), int(model->inputs().size()));
    EXPECT_EQ(titles(screen), std::vector<QString> { "stand-in input title" });
    VNTableView* table = screen->tableView();
    // Three sections for an audio track. The music track below has two, because the hardware
    // section is present only when iosAvailable() is true.
    EXPECT_EQ(table->numberOfSections(), 3);
    int checked = 0;
    // Section 1 holds the hardware inputs. Every row is scanned so that a second checkmark would
    // also be counted.
    for (int row = 0; row < table->numberOfRows(1); ++row)
        if (table->cellForRow({ 1, row })->accessoryType() == VNTableViewCell::Accessory::Checkmark) {
            ++checked;
            EXPECT_EQ(table->cellForRow({ 1, row })->textLabel()->text(), "Microphone");
        }
    EXPECT_EQ(checked, 1) << "the current input is checked";
    EXPECT_FALSE(screen->noInput());

    auto music = addTrack(KRTrackTypeMusic);
    auto* musicScreen = open(music);
    EXPECT_FALSE(musicScreen->iosAvailable());
    EXPECT_EQ(musicScreen->tableView()->numberOfSections(), 2) << "no hardware section";
    // A music track lists only the instrument plug-ins, and the input plug-in is left out.
    EXPECT_EQ(titles(musicScreen), (std::vector<QString> { "drums title", "keys title" }));
}

TEST_F(InputSelectionTest, InstrumentsAreReplacedOnlyWhenAnotherIsChosen)
{
    auto music = addTrack(KRTrackTypeMusic);
    auto* screen = open(music);
    // Index 0 on a music track is drums, so this creates the track's first instrument instance.
    // The track's input becomes that instance's name.
    screen->selectPlugin(0);
    ASSERT_TRUE(music->input());
    const std::string first = *music->input();
    EXPECT_EQ(model->effectForName(first)->plugin, drums);
    // The callback reports the plug-in's name "drums", not the instance name held by the track.
    EXPECT_EQ(selections.back(), std::optional<std::string>("drums")) << "no instrument screen is registered";

    // Choosing the already-checked instrument again must make no new instance, which instancesMade
    // confirms.
    screen->selectPlugin(0);
    EXPECT_EQ(music->input(), first) << "the checked instrument keeps its instance";
    EXPECT_EQ(drums->instancesMade, 1);

    // Choosing keys replaces drums. The new instance gets a fresh name of 36 characters, 32 hex
    // digits plus 4 dashes, and the drums instance is removed from the model.
    screen->selectPlugin(1);
    ASSERT_TRUE(music->input());
    EXPECT_NE(*music->input(), first);
    EXPECT_EQ(music->input()->size(), 36u) << "a UUID string";
    EXPECT_FALSE(model->effectForName(first)) << "the old instance is removed";
    EXPECT_EQ(model->effectForName(*music->input())->plugin, keys);
}

// A plug-in that makes no instance leaves no input at all, never the removed one's name.
TEST_F(InputSelectionTest, APlugInThatFailsLeavesTheTrackWithNoInput)
{
    auto music = addTrack(KRTrackTypeMusic);
    auto* screen = open(music);
    screen->selectPlugin(0);
    const std::string old = *music->input();
    // With refuses set, keys makes no instance when it is chosen.
    keys->refuses = true;
    screen->selectPlugin(1);
    // The failed switch still removes the drums instance and does not fall back to it. The
    // callback then reports nullopt.
    EXPECT_FALSE(music->input());
    EXPECT_FALSE(model->effectForName(old));
    ASSERT_FALSE(selections.empty());
    EXPECT_FALSE(selections.back().has_value());
    EXPECT_TRUE(screen->noInput());
}

TEST_F(InputSelectionTest, NoInputAndHardwareInputs)
{
    auto mono = addTrack(KRTrackTypeMono);
    auto* screen = open(mono);
    // On a mono track the only plug-in choice is the input plug-in, so index 0 gives the track a
    // plug-in instance.
    screen->selectPlugin(0);
    ASSERT_TRUE(mono->input());
    const std::string instance = *mono->input();
    const auto inputs = model->inputs();
    // The hardware row index is the input's position in model->inputs(), so "mic" is looked up
    // there rather than given a fixed row.
    int mic = -1;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].name() == "mic")
            mic = int(i);
    ASSERT_GE(mic, 0);
    // Value("ios") selects the hardware section's binding. The row index is the mic's position
    // found above.
    screen->didSelectCell(screen->tableView(), mic, Value("ios"));
    EXPECT_EQ(mono->input(), std::optional<std::string>("mic"));
    EXPECT_FALSE(model->effectForName(instance)) << "the plug-in instance it replaced is gone";
    EXPECT_EQ(selections.back(), std::optional<std::string>("mic"));
    EXPECT_TRUE(model->isTrackRecordable(*mono)) << "an audio track with an input is armed";

    // setValue returns true when the "noInput" binding exists. Setting it clears the track's input
    // and reports nullopt.
    ASSERT_TRUE(screen->setValue("noInput", true));
    EXPECT_FALSE(mono->input());
    EXPECT_FALSE(selections.back().has_value());
}

// The radio input's configuration screen is pushed, and the choice is not over yet.
TEST_F(InputSelectionTest, TheRadioInputShowsItsStationChoice)
{
    // The genre fetch the screen starts finds nobody listening.
    UserDefaults::standard().setString(SCRadioDirectory::kBaseURLSetting, "http://127.0.0.1:9");
    // This adds a second input-type plug-in after the fixture's own, so a stereo track lists two
    // choices: the fixture's input at 0 and the radio input at 1.
    model->registerPlugin(SCRadioInputPlugin::plugin());
    auto stereo = addTrack(KRTrackTypeStereo);
    auto* screen = open(stereo);
    ASSERT_EQ(screen->inputsNumber(), 2);
    // Choosing the radio input creates its instance and pushes the genre screen onto the
    // navigation stack from open().
    screen->selectPlugin(1);
    ASSERT_TRUE(stereo->input());
    // The instance name resolves to an audio unit of the radio input's class.
    EXPECT_NE(std::dynamic_pointer_cast<SCRadioInputAudioUnit>(model->makeEffectUnit(*stereo->input())), nullptr);
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    EXPECT_NE(qobject_cast<SCRadioGenresViewController*>(navigation->topViewController()), nullptr);
    EXPECT_EQ(navigation->topViewController()->title(), QString::fromStdString(SCRadioInputPlugin::plugin()->title()));
    // No choice is reported yet, because a station still has to be picked on the pushed screen.
    EXPECT_TRUE(selections.empty());
}

TEST_F(InputSelectionTest, OutputSettingsReadAndWriteTheSession)
{
    // 0.128 s equals 128 ms. bufferLength() reads in milliseconds and the session stores seconds.
    AudioSession::shared().setPreferredIOBufferDuration(0.128, nullptr);
    KROutputSettingsViewController screen(*model);
    EXPECT_FALSE(screen.lowlatency());
    EXPECT_DOUBLE_EQ(screen.bufferLength(), 128);
    // Turning low latency on writes 0.03 s (30 ms) to the session.
    screen.setLowlatency(true);
    EXPECT_DOUBLE_EQ(AudioSession::shared().preferredIOBufferDuration(), 0.03);
    EXPECT_TRUE(screen.lowlatency());
    // lowlatency() is worked out from the buffer length. 60 ms still counts as low latency and 61
    // ms does not.
    screen.setBufferLength(60);
    EXPECT_TRUE(screen.lowlatency()) << "60 ms is the boundary";
    screen.setBufferLength(61);
    EXPECT_FALSE(screen.lowlatency());
    // The session refuses 5000 ms, so the screen goes on showing the 61 ms it already had.
    screen.setBufferLength(5000);
    EXPECT_DOUBLE_EQ(screen.bufferLength(), 61) << "a refused duration leaves the one in use";
    // AudioSession::shared() outlives the test, so low latency is set again on the way out.
    screen.setLowlatency(true);

    // Headphones and speaker exclude each other: setting either one clears the other.
    screen.setOutputsToHeadphones(true);
    EXPECT_FALSE(screen.outputsToSpeaker());
    EXPECT_FALSE(VNAudioSession::sharedInstance().defaultToSpeaker());
    screen.setOutputsToSpeaker(true);
    EXPECT_FALSE(screen.outputsToHeadphones());
    // Ducking and mixing are each checked on the shared session, then turned off again.
    screen.setDucksOthers(true);
    EXPECT_TRUE(VNAudioSession::sharedInstance().ducksOthers());
    screen.setDucksOthers(false);
    screen.setMixWithOthers(true);
    EXPECT_TRUE(VNAudioSession::sharedInstance().allowsMixWithOthers());
    screen.setMixWithOthers(false);
}

// The system volume row shows only while a sound server answers, and its slider writes
// the server's volume.
TEST_F(InputSelectionTest, TheSystemVolumeRowFollowsTheSoundServer)
{
    // The override's getter gives a volume only while serverRuns is true. Its setter stores the
    // volume and reports success as serverRuns. Both capture by reference, so flipping serverRuns
    // later changes what new screens see.
    float serverVolume = 0.4f;
    bool serverRuns = false;
    SystemVolume::setOverride(
        { [&]() -> std::optional<float> { return serverRuns ? std::optional<float>(serverVolume) : std::nullopt; },
            [&](float volume) {
                serverVolume = volume;
                return serverRuns;
            } });
    {
        // With no server the screen shows 3 sections. This screen is destroyed before the server
        // is switched on.
        KROutputSettingsViewController screen(*model);
        EXPECT_FALSE(screen.systemVolumeAvailable());
        screen.tableView()->resize(280, 400);
        screen.viewWillAppear(false);
        EXPECT_EQ(screen.tableView()->numberOfSections(), 3);
    }
    serverRuns = true;
    // Availability is read when a screen is built, so a new screen is needed after serverRuns
    // changes.
    KROutputSettingsViewController screen(*model);
    EXPECT_TRUE(screen.systemVolumeAvailable());
    screen.tableView()->resize(280, 400);
    screen.viewWillAppear(false);
    // The extra section, index 2, holds the volume row.
    ASSERT_EQ(screen.tableView()->numberOfSections(), 4);
    auto* cell = qobject_cast<MPVolumeViewCell*>(screen.tableView()->cellForRow({ 2, 0 }));
    ASSERT_NE(cell, nullptr);
    EXPECT_DOUBLE_EQ(cell->value().toDouble(), 0.4);
    // The slider runs from 0 to 100 while the server uses 0 to 1, so 70 is written as 0.7.
    cell->volumeView()->setValue(70);
    EXPECT_FLOAT_EQ(serverVolume, 0.7f);
    // Clears the override so later code reaches the real system volume.
    SystemVolume::setOverride({});
}

TEST_F(InputSelectionTest, AVolumeCellReadsOffAtZeroElseItsLevel)
{
    KRVolumeCell cell;
    // The label is 20·log10(level). 1.0 gives 0 dB, 0.5 gives -6.02 dB (shown as -6dB) and 0.0001
    // gives -80 dB. 0.00005, about -86 dB, already reads "off", and so does 0.
    const std::tuple<double, bool, QString> cases[] = { { 0.0, true, "off" }, { 0.00005, true, "off" },
        { 0.0001, false, "-80dB" }, { 0.5, false, "-6dB" }, { 1.0, false, "0dB" } };
    for (const auto& [level, off, text] : cases) {
        cell.setValue(level);
        // The highlighted property is true exactly for the levels that read "off".
        EXPECT_EQ(cell.offLabel()->property("highlighted").toBool(), off) << level;
        EXPECT_EQ(cell.offLabel()->text(), text) << level;
    }
}

// The inter-app input's sources: the one chosen for this input is checked, one another
// input plays is greyed; a choice becomes the input's setting; "Automatic" lets go of it.
TEST_F(InputSelectionTest, InterAppSourcesBindToOneInstanceEach)
{
    auto plugin = ABPlugin::plugin();
    // Adds an instance of the inter-app plug-in named "inter-app", whose Source setting the screen
    // edits.
    ASSERT_TRUE(model->addEffectWithPlugin(plugin, "inter-app"));
    // A second instance bound to the "drums" source, so that source is taken for "inter-app".
    auto other = std::make_shared<ABPluginInstance>();
    const std::vector<ABSource> sources { { "synth", { "synth:out_1", "synth:out_2" } },
        { "drums", { "drums:left" } } };
    plugin->setPluginInstance(other.get(), "drums");
    // Reads the instance's Source parameter. An empty string goes with autoassignment being on.
    auto chosen = [&] { return model->effectForName("inter-app")->parameters.at("Source").stringValue(); };
    ABInstanceConfigurationViewController screen(*model, "inter-app");
    // Injects the source list, so the screen shows exactly these two sources.
    screen.setSourceLister([&] { return sources; });
    EXPECT_EQ(screen.numberOfSources(), 2);
    EXPECT_TRUE(screen.autoassignment());
    EXPECT_TRUE(screen.isSourceAvailable(0));
    EXPECT_FALSE(screen.isSourceAvailable(1)) << "another instance plays it";

    VNTableView* table = screen.tableView();
    table->resize(280, 400);
    table->reloadData();
    // Row 1 is the greyed drums source, and selecting it leaves Source unchanged.
    screen.didSelectCell(table, 1, Value("Sources"));
    EXPECT_EQ(chosen(), "") << "a greyed source cannot be chosen";
    screen.didSelectCell(table, 0, Value("Sources"));
    // Choosing synth stores its name and turns autoassignment off.
    EXPECT_EQ(chosen(), "synth");
    EXPECT_FALSE(screen.autoassignment());
    EXPECT_EQ(table->cellForRow({ 0, 0 })->accessoryType(), VNTableViewCell::Accessory::Checkmark);
    // The detail line lists the source's ports with the "synth:" prefix removed: "synth:out_1"
    // becomes "out_1".
    EXPECT_EQ(table->cellForRow({ 0, 0 })->detailTextLabel()->text(), "out_1, out_2");
    EXPECT_FALSE(table->cellForRow({ 0, 1 })->isEnabled());

    // Turning autoassignment back on empties Source and clears the checkmark.
    screen.setAutoassignment(true);
    EXPECT_EQ(chosen(), "");
    EXPECT_EQ(table->cellForRow({ 0, 0 })->accessoryType(), VNTableViewCell::Accessory::None);
    // Releases the drums binding made above on the plug-in object.
    plugin->removePluginInstanceForSourceName("drums");

    // The screen is the one the input's plug-in is known by.
    std::unique_ptr<VNViewController> configuration(inputConfigurationViewController(*model, *plugin, "inter-app"));
    // The generic lookup by plug-in returns the screen made for this plug-in, owned here by a
    // unique_ptr.
    EXPECT_NE(qobject_cast<ABInstanceConfigurationViewController*>(configuration.get()), nullptr);
}
