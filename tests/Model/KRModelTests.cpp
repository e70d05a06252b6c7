/*
 * Tests the unit registries that the model loads from a property list, the shared model,
 * registration of effects and plug-ins, the coalescing asynchronous poster, key observers and a
 * model that has no transport. The fixture resets the main loop with a fake clock and registers
 * ProbeUnit under a test class name, so list entries can name it; teardown unregisters it from the
 * shared registry. writeList wraps a body in a plist dictionary, and element builds one entry
 * holding Name, AudioUnitClass and Title. Posted notifications arrive only when the test drains
 * the loop.
 */
#include "KRModel.h"

#include "FileURL.h"
#include "KRMeterTaps.h"
#include "KRPlugin.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VNAudioUnit.h"
#include "VNAudioUnitRegistry.h"
#include "VNInputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Its dynamic type lets a test tell that a unit came from the test class name.
class ProbeUnit : public VNAudioUnit { };

class KRModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
        VNAudioUnitRegistry::shared().registerClass<ProbeUnit>("KRModelTestProbeUnit");
    }
    void TearDown() override
    {
        loop.resetForTesting();
        VNAudioUnitRegistry::shared().unregisterClass("KRModelTestProbeUnit");
    }

    // Each call overwrites the same file in the test home.
    fs::path writeList(const std::string& body)
    {
        const fs::path path = TestSupport::home() / "KRModel.plist";
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body
                            << "</dict></plist>\n";
        return path;
    }

    // The strings are pasted in unescaped, so names and titles must hold no XML markup characters.
    static std::string element(const char* name, const char* unitClass, const char* title)
    {
        return std::string("<dict><key>Name</key><string>") + name + "</string><key>AudioUnitClass</key><string>"
            + unitClass + "</string><key>Title</key><string>" + title + "</string></dict>";
    }

    MainRunLoop& loop = MainRunLoop::main();
    NotificationCenter center;
};

} // namespace

TEST_F(KRModelTest, RegistriesMakeNamedUnitsAndSkipUnknownClasses)
{
    // Of the outputs, only "speaker" names a registered class. Of the inputs, "radio" is skipped
    // and the second "mic" replaces the first, so two inputs remain: mic and line.
    const fs::path list = writeList("<key>Outputs</key><array>" + element("speaker", "KRModelTestProbeUnit", "Speaker")
        + element("ghost", "NoSuchAudioUnitClass", "Ghost") + "</array>" + "<key>Inputs</key><array>"
        + element("mic", "KRModelTestProbeUnit", "First") + element("radio", "NoSuchAudioUnitClass", "Radio")
        + element("mic", "KRModelTestProbeUnit", "Microphone") + element("line", "KRModelTestProbeUnit", "Line In")
        + "</array>");
    KRModel model(list, center, loop);

    ASSERT_EQ(model.outputs().size(), 1u);
    EXPECT_FALSE(model.outputForName("ghost"));
    const auto speaker = model.outputForName("speaker");
    ASSERT_TRUE(speaker);
    EXPECT_TRUE(std::dynamic_pointer_cast<ProbeUnit>(speaker->makeUnit(0)));
    EXPECT_EQ(speaker->title(), "Speaker");
    // The class is used to make units, but it is not kept as one of the entry's values.
    EXPECT_FALSE(speaker->values.contains("AudioUnitClass")) << "the class name is not among the values";

    EXPECT_EQ(model.inputs().size(), 2u);
    EXPECT_FALSE(model.inputForName("radio"));
    ASSERT_TRUE(model.inputForName("mic"));
    EXPECT_EQ(model.inputForName("mic")->title(), "Microphone") << "a later element of the same name replaces";
    // An entry holds no unit: every graph makes its own.
    const auto line = model.unitRegistry().makeInput("line", 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<ProbeUnit>(line));
    // Two calls for the same name must give distinct units.
    EXPECT_NE(line, model.unitRegistry().makeInput("line", 0));
    EXPECT_FALSE(model.unitRegistry().makeInput("radio", 0));
    EXPECT_TRUE(model.effects().empty());
}

TEST_F(KRModelTest, AMissingOrBrokenListGivesEmptyRegistries)
{
    KRModel missing(TestSupport::home() / "none.plist", center, loop);
    EXPECT_TRUE(missing.inputs().empty());
    EXPECT_TRUE(missing.outputs().empty());

    const fs::path broken = TestSupport::home() / "broken.plist";
    // The document stops inside the first input's dictionary, so it cannot be parsed.
    std::ofstream(broken) << "<plist><dict><key>Inputs</key><array><dict>";
    KRModel model(broken, center, loop);
    EXPECT_TRUE(model.inputs().empty());

    // A list without "Outputs" still fills the inputs.
    KRModel onlyInputs(
        writeList("<key>Inputs</key><array>" + element("mic", "KRModelTestProbeUnit", "Mic") + "</array>"), center,
        loop);
    EXPECT_TRUE(onlyInputs.outputs().empty());
    EXPECT_EQ(onlyInputs.inputs().size(), 1u);
}

TEST_F(KRModelTest, TheSharedModelHasTheMicrophoneAndTheMainOutput)
{
    // sharedModel must hand back the same instance on every call.
    KRModel& model = KRModel::sharedModel();
    EXPECT_EQ(&model, &KRModel::sharedModel());
    const auto mic = model.inputForName("mic");
    ASSERT_TRUE(mic);
    EXPECT_TRUE(std::dynamic_pointer_cast<VNInputAudioUnit>(mic->makeUnit(0)));
    EXPECT_FALSE(mic->title().empty());
    const auto output = model.outputForName("output");
    ASSERT_TRUE(output);
    EXPECT_TRUE(std::dynamic_pointer_cast<VNOutputAudioUnit>(output->makeUnit(0)));
}

TEST_F(KRModelTest, EffectNamesAreUnique)
{
    KRModel model({}, center, loop);
    KRUnitInfo first, second;
    first.values = { { "Name", Value("echo") }, { "Title", Value("Echo") } };
    second.values = { { "Name", Value("echo") }, { "Title", Value("Other") } };
    // The second add of "echo" fails, and the first entry keeps its title.
    EXPECT_TRUE(model.addEffect(first, "echo"));
    EXPECT_FALSE(model.addEffect(second, "echo"));
    ASSERT_TRUE(model.effectForName("echo"));
    EXPECT_EQ(model.effectForName("echo")->title(), "Echo");
    // A second removal of a name that is already gone has no effect.
    model.removeEffectForName("echo");
    model.removeEffectForName("echo");
    EXPECT_FALSE(model.effectForName("echo"));
    // addInput refuses first even though no effect named "echo" is left, and the inputs stay
    // empty.
    EXPECT_FALSE(model.addInput(first));
    EXPECT_TRUE(model.inputs().empty());
}

// The coalescing poster as the model uses it ------------------------------------------

TEST_F(KRModelTest, CoalescedPostsDeliverOncePerNameAndObjectWithTheFirstUserInfo)
{
    KRModel model({}, center, loop);
    auto track1 = std::make_shared<int>(1);
    auto track2 = std::make_shared<int>(2);
    std::vector<std::string> heard;
    center.addObserver(KRSoundTrackParametersDidChangeNotification, nullptr, [&](const Notification& n) {
        heard.push_back(
            std::to_string(*std::static_pointer_cast<int>(n.retainedObject)) + n.userInfo["Level"].stringValue());
    });
    auto level = [](const char* text) { return Value(Value::Dictionary { { "Level", Value(text) } }); };
    // Posts with the same name and object fold into one delivery that keeps the first userInfo.
    // Four posts therefore become "1A" and "2C", in the order of each key's first post.
    model.postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, track1, level("A"));
    model.postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, track1, level("B"));
    model.postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, track2, level("C"));
    model.postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, track2, level("D"));
    EXPECT_TRUE(heard.empty()) << "delivered before the posting work returned";
    loop.drain();
    EXPECT_EQ(heard, (std::vector<std::string> { "1A", "2C" }));
}

TEST_F(KRModelTest, AHandlerThatPostsAgainIsNotDeadlocked)
{
    KRModel model({}, center, loop);
    int stateChanges = 0, appearances = 0;
    // While it is being delivered, the handler posts its own key again and also posts a second
    // key.
    center.addObserver(KRModelStateDidChangeNotification, &model, [&](const Notification&) {
        ++stateChanges;
        // Same key while delivering (absorbed), and another key (delivered next).
        model.postAsyncNotificationName(KRModelStateDidChangeNotification, &model);
        model.postAsyncNotificationName(KRSoundTrackDidAppearNotification, &model);
    });
    center.addObserver(KRSoundTrackDidAppearNotification, &model, [&](const Notification&) { ++appearances; });
    model.postAsyncNotificationName(KRModelStateDidChangeNotification, &model);
    loop.drain();
    // The repost of the key being delivered is absorbed, so there is only one state change. The
    // appearance posted from inside the handler is still delivered within the same drain.
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(appearances, 1);

    // A post from another thread while none is pending is delivered on the main thread.
    bool onMain = false;
    center.addObserver(KRSoundTrackParametersDidChangeNotification, nullptr,
        [&](const Notification&) { onMain = MainRunLoop::isMainThread(); });
    // The thread is joined before the drain, so the delivery itself runs in loop.drain on the
    // test's thread.
    std::thread([&] { model.postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification, &model); }).join();
    loop.drain();
    EXPECT_TRUE(onMain);
}

TEST_F(KRModelTest, ADeletedObjectPostedIsStillValidAtDelivery)
{
    KRModel model({}, center, loop);
    struct Bus {
        std::string name = "bus1-2";
    };
    auto bus = std::make_shared<Bus>();
    std::weak_ptr<Bus> weak = bus;
    std::string seen;
    center.addObserver(KRSoundTrackDidAppearNotification, nullptr,
        [&](const Notification& n) { seen = static_cast<const Bus*>(n.object)->name; });
    // The pending post keeps a strong reference to bus until it is delivered, so dropping the last
    // outside owner does not free it.
    model.postAsyncNotificationName(KRSoundTrackDidAppearNotification, bus);
    bus.reset(); // the bus is deleted from the session before the delivery runs
    EXPECT_FALSE(weak.expired());
    loop.drain();
    EXPECT_EQ(seen, "bus1-2");
    EXPECT_TRUE(weak.expired()) << "released once delivered";
}

TEST_F(KRModelTest, ShowsBusesPostsOnEveryCall)
{
    KRModel model({}, center, loop);
    int posts = 0;
    center.addObserver(KRSoundTrackDidAppearNotification, &model, [&](const Notification&) { ++posts; });
    // Both calls pass the same value, and each one must still post.
    model.setShowsBuses(false);
    loop.drain();
    model.setShowsBuses(false);
    loop.drain();
    EXPECT_EQ(posts, 2);
    EXPECT_FALSE(model.showsBuses());
}

TEST_F(KRModelTest, FlagsStartAsSpecifiedAndMeteringIsStored)
{
    KRModel model({}, center, loop);
    EXPECT_FALSE(model.playing());
    EXPECT_FALSE(model.recording());
    EXPECT_EQ(model.masterVolume(), 1.0f);
    EXPECT_EQ(model.playbackRate(), 1.0f);
    EXPECT_EQ(model.playbackCents(), 0.0f);
    EXPECT_EQ(model.currentPosition(), 0.0);
    // The limit of 96 tracks is exposed as a static value as well.
    EXPECT_EQ(KRModel::maxTracksNumber(), 96u);
    EXPECT_FALSE(model.currentSession());
    model.setMeteringEnabled(true);
    EXPECT_TRUE(model.isMeteringEnabled());
    model.setMeteringEnabled(false);
    EXPECT_FALSE(model.isMeteringEnabled());
}

TEST_F(KRModelTest, KeyObserversHearBeforeAndAfter)
{
    // The subclass only makes the protected willChangeValueForKey and didChangeValueForKey
    // callable from the test.
    struct Probe : KRModel {
        using KRModel::KRModel;
        void toggle(const char* key)
        {
            willChangeValueForKey(key);
            didChangeValueForKey(key);
        }
    };
    Probe model({}, center, loop);
    std::vector<std::string> heard;
    uint64_t token = 0;
    // token is captured by reference, so the handler sees the value assigned after
    // addObserverForKey returns. The handler removes itself after its first "did" call, so the
    // second toggle of playing goes unheard. The recording toggle is filtered out by its key.
    token = model.addObserverForKey(KRModelPlayingKey, [&](std::string_view key, bool prior) {
        heard.push_back(std::string(key) + (prior ? ":will" : ":did"));
        if (!prior)
            model.removeObserverForKey(token);
    });
    model.toggle(KRModelRecordingKey);
    model.toggle(KRModelPlayingKey);
    model.toggle(KRModelPlayingKey);
    EXPECT_EQ(heard, (std::vector<std::string> { "playing:will", "playing:did" }));
}

// Making a session current ------------------------------------------------------------

namespace {

std::shared_ptr<KRSoundSession> sessionIn(const fs::path& folder)
{
    // The folder is created before the session's URL is set to it.
    fs::create_directories(folder);
    auto session = std::make_shared<KRSoundSession>(44100, 16, "");
    session->setUrl(folder);
    return session;
}

} // namespace

// Without a transport the model edits the session and nothing more: no graph, no
// playing or recording, no monitoring; a start tells the "playing" observers of nothing.
TEST_F(KRModelTest, AModelWithoutATransportEditsButNeverPlays)
{
    KRModel model({}, center, loop);
    auto session = sessionIn(TestSupport::home() / "Silent.vtpr");
    model.setCurrentSession(session);
    EXPECT_FALSE(model.isLiveMonitoringScheduled());
    std::vector<bool> heard;
    model.addObserverForKey(KRModelPlayingKey, [&](std::string_view, bool prior) { heard.push_back(prior); });

    // A play still tells the playing observers about the change before and after it, although
    // playing stays false.
    model.play();
    EXPECT_FALSE(model.playing());
    EXPECT_EQ(heard, (std::vector<bool> { true, false }));
    EXPECT_FALSE(model.activeAudioGraph());
    model.record();
    EXPECT_FALSE(model.recording());
    model.setCurrentPosition(3.0);
    EXPECT_EQ(model.currentPosition(), 3.0);
    model.stop();
    // The stop leaves the position that was set by hand.
    EXPECT_EQ(model.currentPosition(), 3.0) << "nothing played, nothing to go back to";
    EXPECT_FALSE(model.isSavingTakes());
    // Without metering, the taps report -120 decibels even for a bus that belongs to no session.
    EXPECT_EQ(model.meterTaps()->postFaderDecibelsOfBus(KRSoundBus()), -120.0f);

    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    ASSERT_TRUE(model.addTrack(track));
    model.setVolume(0.5f, track);
    model.setMasterVolume(0.25f);
    EXPECT_EQ(track->volume(), 0.5f);
    EXPECT_EQ(model.masterVolume(), 0.25f);
    EXPECT_FALSE(model.isLiveMonitoringScheduled());
    // Five units of the fake clock pass, and still no graph appears and no monitoring is
    // scheduled.
    loop.advance(5.0);
    EXPECT_FALSE(model.activeAudioGraph());
}

TEST_F(KRModelTest, BusesAreRecommendedOnlyWhenATrackFeedsOne)
{
    KRModel model({}, center, loop);
    EXPECT_FALSE(model.recommendsToShowBuses()) << "no session";

    auto session = sessionIn(TestSupport::home() / "Buses.vtpr");
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    track->setOutput("output");
    session->addTrack(track);
    model.setCurrentSession(session);
    EXPECT_FALSE(model.recommendsToShowBuses()) << "no buses";
    EXPECT_FALSE(model.showsBuses());

    auto first = session->createBusWithTitle("A");
    auto second = session->createBusWithTitle("B");
    first->setOutput(second->name());
    // Only a track's output or sends count; one bus outputting to another does not.
    EXPECT_FALSE(model.recommendsToShowBuses()) << "a bus fed only by another bus does not count";

    track->setSends({ second->name() });
    EXPECT_TRUE(model.recommendsToShowBuses()) << "a send";
    track->setSends({});
    track->setOutput(first->name());
    EXPECT_TRUE(model.recommendsToShowBuses()) << "the output";

    // Setting the session again picks up the recommendation, so showsBuses turns on now that a
    // track feeds a bus.
    model.setCurrentSession(nullptr);
    model.setCurrentSession(session);
    EXPECT_TRUE(model.showsBuses());
}

// Plug-ins ------------------------------------------------------------------------------

namespace {

// Counts how many units are made with and without parameters and keeps the last parameters it was
// given. With makesUnits false, both factory calls return null.
class FakePlugin : public KRPlugin {
public:
    FakePlugin(std::string name, bool makesUnits = true)
        : m_name(std::move(name))
        , m_makesUnits(makesUnits)
    {
    }
    std::shared_ptr<VNAudioUnit> newInstance() override
    {
        ++plainInstances;
        return m_makesUnits ? std::make_shared<ProbeUnit>() : nullptr;
    }
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override
    {
        lastParameters = parameters;
        ++parameterInstances;
        return m_makesUnits ? std::make_shared<ProbeUnit>() : nullptr;
    }
    // Always reports empty parameters, whatever the instance.
    Value::Dictionary parametersOfInstance(VNAudioUnit*) override { return {}; }
    std::string name() const override { return m_name; }
    std::string titleKey() const override { return "FAKE FX"; }
    std::string title() const override { return "Fake " + m_name; }
    KRPluginType type() const override { return KRPluginTypeEffect; }

    int plainInstances = 0;
    int parameterInstances = 0;
    Value::Dictionary lastParameters;

private:
    std::string m_name;
    bool m_makesUnits;
};

} // namespace

TEST_F(KRModelTest, PluginsAreUniqueByName)
{
    KRModel model({}, center, loop);
    auto delay = std::make_shared<FakePlugin>("vornak_delay");
    auto reverb = std::make_shared<FakePlugin>("vornak_reverb");
    auto impostor = std::make_shared<FakePlugin>("vornak_delay");
    EXPECT_TRUE(model.registerPlugin(delay));
    EXPECT_TRUE(model.registerPlugin(reverb));
    // A second plug-in with an existing name is refused even though it is a different object.
    EXPECT_FALSE(model.registerPlugin(impostor));
    // plugins() keeps the order of registration.
    EXPECT_EQ(model.plugins(), (std::vector<std::shared_ptr<KRPlugin>> { delay, reverb }));
    EXPECT_EQ(model.pluginForName("vornak_delay"), delay);
    EXPECT_EQ(model.pluginForName("dlmidi"), nullptr);

    // Only the pointer of a registered plug-in removes anything.
    model.unregisterPlugin(impostor.get()); // not registered: nothing happens
    EXPECT_EQ(model.plugins().size(), 2u);
    model.unregisterPlugin(delay.get());
    EXPECT_EQ(model.plugins(), (std::vector<std::shared_ptr<KRPlugin>> { reverb }));
}

TEST_F(KRModelTest, EffectsMadeByPluginsAreRegisteredUnderTheirName)
{
    KRModel model({}, center, loop);
    auto delay = std::make_shared<FakePlugin>("vornak_delay");
    EXPECT_TRUE(model.addEffectWithPlugin(delay, "vornak_delay"));
    EXPECT_EQ(delay->plainInstances, 1);
    const auto entry = model.effectForName("vornak_delay");
    ASSERT_TRUE(entry);
    // The entry holds two values, and the name and title below come from the plug-in's name and
    // title.
    EXPECT_EQ(entry->values.size(), 2u);
    EXPECT_EQ(entry->name(), "vornak_delay");
    EXPECT_EQ(entry->title(), "Fake vornak_delay");
    EXPECT_EQ(entry->plugin, delay);

    // A taken name: the plug-in is not asked.
    const Value::Dictionary parameters { { "Feedback", Value(0.5) } };
    // The name is taken, so neither factory method is called and the counts still add up to one.
    EXPECT_FALSE(model.addEffectWithPlugin(delay, "vornak_delay", &parameters));
    EXPECT_EQ(delay->plainInstances + delay->parameterInstances, 1);

    // With parameters, the entry is made through newInstanceWithParameters, which receives exactly
    // the dictionary that was passed in.
    EXPECT_TRUE(model.addEffectWithPlugin(delay, "track-input", &parameters));
    EXPECT_EQ(delay->parameterInstances, 1);
    EXPECT_EQ(delay->lastParameters, parameters);
    EXPECT_EQ(model.effects().size(), 2u);

    // No unit: nothing registered.
    auto broken = std::make_shared<FakePlugin>("broken", false);
    // A plug-in that returns no unit leaves no entry under its name.
    EXPECT_FALSE(model.addEffectWithPlugin(broken, "broken"));
    EXPECT_FALSE(model.effectForName("broken"));

    // The entry makes units of the plug-in, a new one each time.
    const auto unit = entry->makeUnit(0);
    EXPECT_TRUE(std::dynamic_pointer_cast<ProbeUnit>(unit));
    // Each makeUnit call asks the plug-in for a new unit, so two calls give distinct units.
    EXPECT_NE(unit, entry->makeUnit(0));
}
