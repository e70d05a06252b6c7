// A pad pressed on the screen while the transport plays: its kit's samples come out of
// the device, and the pads' Record keeps what they play, through the real session graph on
// the null device.

#include "InstrumentTestSupport.h"

#include "../../SessionGraph/ModelRig.h"
#include "../../VornakAE/SoundKitFixtures.h"

#include "DLMIDIAudioUnit.h"
#include "DLMIDIConfigurationViewController.h"
#include "DLMIDIPlugin.h"
#include "DLPad.h"
#include "KRMusicSegment.h"
#include "KRTrackFactory.h"
#include "MetronomeViewController.h"
#include "Sandbox.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using namespace InstrumentTestEvents;

namespace {

// The left channel of everything the device plays, up to its capacity.
struct OutputProbe {
    std::vector<float> left = std::vector<float>(size_t(48000) * 120, 0.0f);
    std::atomic<size_t> frames { 0 };

    static void after(void* context, const float* const* out, uint32_t channels, uint32_t count, uint64_t)
    {
        auto& self = *static_cast<OutputProbe*>(context);
        size_t at = self.frames.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < count && at < self.left.size() && channels > 0; ++i, ++at)
            self.left[at] = out[0][i];
        self.frames.store(at, std::memory_order_release);
    }
    // Waits (up to a deadline) until `count` more frames were played; false at the deadline.
    bool waitForFrames(size_t count) const
    {
        const size_t target = frames.load(std::memory_order_acquire) + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (frames.load(std::memory_order_acquire) < target) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// A session at 48 kHz with a music track played by an instrument on a ramp kit, on the
// null device paced in real time: running free, it plays the probe's two minutes before a
// loaded machine's main thread has struck the pad, and a slice sounds for microseconds of
// the meters' reader's time.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        instrumentTestApplication();
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::RealTime;
        options.testHooks = { &probe, nullptr, &OutputProbe::after };
        AudioSession::shared().setDeviceOptions(options);
        rig.emplace(48000, 32, "Pads.vtpr");
        model = rig->model.get();
        SoundKitTest::writeRampKit(Sandbox::documents() / "vnloop" / "ramp.vnloop", "ramp.vnloop", 4800);
        const Value::Dictionary kit { { "SoundKit", Value("ramp.vnloop") } };
        ASSERT_TRUE(model->addEffectWithPlugin(DLMIDIPlugin::plugin(), "drums", &kit));
        auto track = KRTrackFactory::trackOfType(KRTrackTypeMusic, 32, 48000);
        ASSERT_TRUE(model->addTrack(track));
        model->setTrackInput(track, "drums");
    }
    void TearDown() override
    {
        rig.reset();
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
    }
    // The first frame at or after `from` that is not silent, or the end of what was played.
    size_t firstSoundFrom(size_t from) const
    {
        const size_t played = std::min(probe.frames.load(), probe.left.size());
        while (from < played && probe.left[from] == 0.0f)
            ++from;
        return from;
    }
    size_t played() const { return std::min(probe.frames.load(), probe.left.size()); }

    OutputProbe probe;
    std::optional<ModelRig> rig;
    KRModel* model = nullptr;
};

} // namespace

TEST_F(DeviceTest, APadStruckWhilePlayingComesOutOfTheDevice)
{
    model->play();
    ASSERT_TRUE(model->playing());
    ASSERT_TRUE(probe.waitForFrames(4800));
    const size_t pressedAfter = probe.frames.load();

    DLMIDIConfigurationViewController screen("drums", *model);
    screen.view()->resize(560, 400);
    DLPadsView* pads = screen.padsView();
    press(pads, QRectF(pads->pad(0)->geometry()).center());
    ASSERT_TRUE(probe.waitForFrames(9600));
    release(pads, QRectF(pads->pad(0)->geometry()).center());
    auto* stop = screen.view()->findChild<QAction*>("stopAction");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isEnabled());
    stop->trigger();
    rig->loop.drain();
    EXPECT_FALSE(model->playing());
    EXPECT_FALSE(stop->isEnabled());

    // Silence until the press, then the slice of note 36 from its first sample.
    const size_t onset = firstSoundFrom(0);
    ASSERT_LT(onset, played()) << "the pad was never heard";
    EXPECT_GE(onset, pressedAfter);
    const float gain = probe.left[onset] / SoundKitTest::rampValue(0, 0, 0);
    EXPECT_GT(gain, 0.1f);
    for (uint32_t n = 1; n < 64; ++n)
        ASSERT_NEAR(probe.left[onset + n], gain * SoundKitTest::rampValue(0, 0, n), 1e-5) << n;
}

// The pads' Record records what the pads play, whatever the arming of their track before:
// armed by the user, unarmed, or left armed by the take before. Each take is a new music
// segment of the track holding the notes struck, in order.
TEST_F(DeviceTest, ThePadsRecordButtonRecordsThePadsIntoAnArmedOrAnUnarmedTrack)
{
    const std::shared_ptr<KRSoundTrack> track = rig->session->tracks().back();
    DLMIDIConfigurationViewController screen("drums", *model);
    screen.view()->resize(560, 400);
    DLPadsView* pads = screen.padsView();
    auto* record = screen.view()->findChild<QAction*>("recordAction");
    auto* stop = screen.view()->findChild<QAction*>("stopAction");
    ASSERT_TRUE(record && stop);

    struct Take {
        const char* before;
        std::optional<bool> arm; // what the user sets first; none: left as the last take left it
        std::vector<int> struck; // pads
    };
    const Take takes[] = {
        { "armed by the user", true, { 0, 3 } },
        { "disarmed by the user", false, { 1, 2, 1 } },
        { "left armed by the last take", std::nullopt, { 15 } },
    };
    for (const Take& take : takes) {
        SCOPED_TRACE(take.before);
        if (take.arm)
            model->setTrackRecordable(track, *take.arm);
        const std::vector<std::shared_ptr<KRTrackSegment>> earlier = track->segments();
        record->trigger();
        ASSERT_TRUE(model->recording());
        EXPECT_TRUE(model->isTrackRecordable(*track));
        rig->loop.drain(); // the screen hears that the transport runs: Stop comes on
        ASSERT_TRUE(stop->isEnabled());
        // A few cycles in: the recorder has begun its segment.
        ASSERT_TRUE(probe.waitForFrames(4800));
        for (const int pad : take.struck) {
            const QPointF at = QRectF(pads->pad(pad)->geometry()).center();
            press(pads, at);
            ASSERT_TRUE(probe.waitForFrames(2400));
            release(pads, at);
            ASSERT_TRUE(probe.waitForFrames(2400));
        }
        stop->trigger();
        ASSERT_TRUE(rig->loop.runUntil([&] { return !model->isSavingTakes(); }, 60));
        EXPECT_TRUE(model->isTrackRecordable(*track)) << "the take disarmed the track";

        std::vector<std::shared_ptr<KRMusicSegment>> recorded;
        for (const auto& segment : track->segments())
            if (std::find(earlier.begin(), earlier.end(), segment) == earlier.end())
                if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment))
                    recorded.push_back(music);
        ASSERT_EQ(recorded.size(), 1u) << "the take is one new segment";
        std::vector<int> notes;
        for (const VNNoteInfo& note : recorded[0]->notes()->notes())
            notes.push_back(note.note);
        std::vector<int> expected;
        for (const int pad : take.struck)
            expected.push_back(36 + pad);
        EXPECT_EQ(notes, expected);
    }
}

TEST_F(DeviceTest, TheScreensMetersRiseWithAStruckPadAndFallSilentWithTheGraph)
{
    model->play();
    ASSERT_TRUE(model->playing());
    DLMIDIConfigurationViewController screen("drums", *model);
    screen.view()->resize(560, 400);
    DLPadsView* pads = screen.padsView();
    const QPointF pad = QRectF(pads->pad(0)->geometry()).center();
    // The slice is short and the meters show the last cycles only: a reader held off the
    // processor while it sounds (a loaded machine) misses it, so the pad is struck again
    // until the meters show it.
    float level = 0;
    int strikes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (level <= 0 && std::chrono::steady_clock::now() < deadline) {
        press(pads, pad);
        ++strikes;
        const auto held = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (level <= 0 && std::chrono::steady_clock::now() < held) {
            level = screen.currentValueForVolumeLevelIndicator(screen.leftVolumeIndicator());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        release(pads, pad);
    }
    EXPECT_GT(level, 0.0f) << "the pad, struck " << strikes << " times, never reached the meters";

    model->stop();
    model->stopLiveMonitoring();
    rig->loop.drain();
    ASSERT_FALSE(model->activeAudioGraph());
    EXPECT_EQ(screen.currentValueForVolumeLevelIndicator(screen.leftVolumeIndicator()), 0.0f);
}

TEST_F(DeviceTest, TheMetronomeSwitchedOnScreenIsHeardAtTheScreensTempo)
{
    MetronomeViewController screen(*model);
    screen.view();
    screen.txtFieldBpm()->setText("600");
    QTest::keyClick(screen.txtFieldBpm(), Qt::Key_Return);
    EXPECT_DOUBLE_EQ(rig->session->tempo(), 600);
    model->play();
    ASSERT_TRUE(probe.waitForFrames(48000));
    EXPECT_EQ(firstSoundFrom(0), played()) << "the metronome clicked while off";

    const size_t switchedAfter = probe.frames.load();
    QTest::mouseClick(screen.switchMetronome(), Qt::LeftButton);
    ASSERT_TRUE(model->metronomeEnabled());
    ASSERT_TRUE(probe.waitForFrames(48000));
    model->stop();
    // At 600 BPM a beat is 4800 frames: a second holds clicks on several beats.
    std::vector<size_t> onsets;
    for (size_t at = firstSoundFrom(switchedAfter); at < played(); at = firstSoundFrom(at + 4000))
        onsets.push_back(at);
    ASSERT_GE(onsets.size(), 3u);
    // A click's very first sample may be 0, so its onset may show one frame late.
    for (size_t i = 1; i < onsets.size(); ++i)
        EXPECT_LE((onsets[i] - onsets[0] + 1) % 4800, 2u) << i;
}
