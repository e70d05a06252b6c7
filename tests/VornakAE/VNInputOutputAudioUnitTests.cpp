#include "DeviceTestSupport.h"
#include "EngineTestSupport.h"
#include "VNInputAudioUnit.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <mutex>

using namespace EngineTest;

namespace {

// Opens the shared unit on the null device, hands graphs to it, and closes it again
// whatever a test did.
class SharedUnitTest : public ::testing::Test {
protected:
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();

    void TearDown() override
    {
        hal.play(nullptr);
        hal.closeDevice();
        hal.setOutputMuted(false);
    }

    // Plays `source` for `cycles` cycles on a device opened for its rate, then closes the
    // device, so that what it played can be read.
    void play(const std::shared_ptr<VNAudioUnit>& source, DeviceTest::Harness& harness, uint64_t cycles)
    {
        ASSERT_TRUE(hal.openDevice(source->outputStreamFormat()->sampleRate));
        ASSERT_TRUE(hal.play(source));
        // The cycle under way when it was handed over may still play silence.
        ASSERT_TRUE(harness.waitForCycles(cycles + 1));
        hal.play(nullptr);
        hal.waitForHandOver();
        hal.closeDevice();
    }
};

// Breaks the real-time rules in its render: takes a lock or allocates.
class RuleBreaker : public VNAudioUnit {
public:
    enum class Offence { Locks, Allocates };
    explicit RuleBreaker(Offence offence)
        : m_offence(offence)
    {
        const StreamDescription format = floatFormat(48000, 2);
        setOutputStreamFormat(&format);
    }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        if (m_offence == Offence::Locks) {
            std::lock_guard lock(m_mutex);
        } else {
            s_sink = new float[frames];
            delete[] s_sink;
        }
        for (uint32_t c = 0; c < io->numberBuffers; ++c)
            std::fill_n(static_cast<float*>(io->buffers[c].data), frames, 0.0f);
        return 0;
    }

private:
    static inline float* volatile s_sink = nullptr;
    Offence m_offence;
    std::mutex m_mutex;
};

} // namespace

TEST(VNInputOutputAudioUnitSubtype, VoiceProcessingOnlyWithTheMicrophoneAndWithAGCOrWithoutBypass)
{
    struct Case {
        bool input, agc, bypass;
        uint32_t expected;
    };
    const Case cases[] = {
        { true, false, true, kVNRemoteIOSubtype },
        { true, false, false, kVNVoiceProcessingIOSubtype },
        { true, true, true, kVNVoiceProcessingIOSubtype },
        { true, true, false, kVNVoiceProcessingIOSubtype },
        { false, true, false, kVNRemoteIOSubtype },
        { false, false, false, kVNRemoteIOSubtype },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VNInputOutputAudioUnit::subtypeFor(c.input, c.agc, c.bypass), c.expected)
            << c.input << c.agc << c.bypass;
}

// Whatever the graph does with the buffers, the device plays exactly the graph's
// audio or silence, never the stale memory it handed over.
TEST_F(SharedUnitTest, DeviceCycleEnforcesTheRenderContract)
{
    struct Case {
        const char* name;
        uint32_t channels;
        bool silent, handsOutPointers;
        VNStatus status;
    };
    const Case cases[] = {
        { "writes", 2, false, false, 0 },
        { "flags silence without writing", 2, true, false, 0 },
        { "fails", 2, false, false, -1 },
        { "hands out its own memory", 2, false, true, 0 },
        { "mono graph on a stereo device", 1, false, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTest::Harness harness;
        AudioSession::shared().setPreferredIOBufferDuration(256.0 / 48000, nullptr);
        auto source = std::make_shared<SignalSource>(c.channels, 48000);
        source->silent = c.silent;
        source->status = c.status;
        source->handsOutPointers = c.handsOutPointers;
        source->prepareOwnMemory(kVNMaximumFramesPerSlice);
        play(source, harness, 20);
        EXPECT_EQ(hal.device().bufferFrames(), 256u);
        EXPECT_EQ(hal.device().outputChannels(), 2u);
        const bool audible = !c.silent && c.status == 0;
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < 20 * 256; ++i) {
                const float expected = audible && ch < c.channels ? source->value(ch, i) : 0.0f;
                ASSERT_EQ(harness.output(ch)[i], expected) << "channel " << ch << " frame " << i;
            }
        EXPECT_EQ(harness.violations(), 0u);
        TearDown();
    }
}

// The checks every render path relies on still catch what they are there for: a
// render that locks or allocates fails, pulled directly and on the device thread.
TEST_F(SharedUnitTest, ARenderThatLocksOrAllocatesFailsTheRealtimeChecks)
{
    for (RuleBreaker::Offence offence : { RuleBreaker::Offence::Locks, RuleBreaker::Offence::Allocates }) {
        const bool locks = offence == RuleBreaker::Offence::Locks;
        SCOPED_TRACE(locks ? "locks" : "allocates");
        if (!locks && !RealtimeGuard::seesAllocations())
            continue; // allocations are seen in the sanitized builds only
        auto unit = std::make_shared<RuleBreaker>(offence);
        Buffers buffers(2, 256);
        uint32_t flags = 0;
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            guardedPull(*unit, &buffers.list, 256, &flags);
        }
        ASSERT_EQ(failures.size(), 1);
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("while rendering"), std::string::npos);

        DeviceTest::Harness harness;
        play(unit, harness, 5);
        EXPECT_GE(harness.violations(), 5u) << "every cycle offends";
        TearDown();
    }
}

// Devices that ask for more than a unit renders at once are served in slices.
TEST_F(SharedUnitTest, LongDeviceCyclesAreRenderedInSlices)
{
    DeviceTest::Harness harness;
    AudioSession::shared().setPreferredIOBufferDuration(0.128, nullptr);
    auto source = std::make_shared<SignalSource>(2, 48000);
    play(source, harness, 5);
    EXPECT_EQ(hal.device().bufferFrames(), 6144u);
    for (size_t i = 0; i < 5 * 6144; ++i)
        ASSERT_EQ(harness.output(1)[i], source->value(1, i)) << i;
    EXPECT_EQ(harness.violations(), 0u);
}

// The device is opened once and kept while what it was opened with holds; a change of
// the buffer duration, the options or the rate asked for opens it again.
TEST_F(SharedUnitTest, TheDeviceStaysOpenUntilWhatItWasOpenedWithChanges)
{
    DeviceTest::Harness harness;
    EXPECT_EQ(hal.outputVolume(), 0.0f) << "no device yet";
    hal.setOutputVolume(0.25f);
    const uint64_t openings = hal.deviceOpenings();
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_TRUE(hal.device().isRunning()) << "it plays silence until a graph comes";
    EXPECT_EQ(hal.device().bufferFrames(), 1440u) << "0.03 s at 48 kHz";
    EXPECT_DOUBLE_EQ(AudioSession::shared().IOBufferDuration(), 0.03);
    EXPECT_EQ(AudioSession::shared().sampleRate(), 48000);
    EXPECT_TRUE(hal.isDuplex()) << "with the microphone where one opens";
    EXPECT_EQ(hal.outputVolume(), 1.0f) << "a new device starts at full volume";
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_EQ(hal.deviceOpenings(), openings + 1) << "the same: kept";

    AudioSession::shared().setPreferredIOBufferDuration(0.005, nullptr);
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_EQ(hal.device().bufferFrames(), 240u);
    ASSERT_TRUE(hal.openDevice(44100));
    EXPECT_EQ(hal.device().sampleRate(), 44100);
    EXPECT_EQ(hal.deviceOpenings(), openings + 3);
    hal.closeDevice();
    EXPECT_FALSE(hal.isDeviceOpen());
    EXPECT_FALSE(hal.play(std::make_shared<SignalSource>(2, 48000))) << "nothing to hand over to";
}

// Graphs take each other's place on the open device from one cycle to the next: the
// first graph's audio up to a cycle, the second's from the next, no silence between, no
// device opened again; a graph handed back is never pulled again once the hand-over is
// done, and silence follows.
TEST_F(SharedUnitTest, GraphsHandedOverFollowEachOtherWithoutAGapOnOneDevice)
{
    DeviceTest::Harness harness(48000 * 8);
    AudioSession::shared().setPreferredIOBufferDuration(256.0 / 48000, nullptr);
    auto first = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    first->levels = { 0.5f, 0.5f };
    auto second = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    second->levels = { -0.25f, -0.25f };
    ASSERT_TRUE(hal.openDevice(48000));
    const uint64_t openings = hal.deviceOpenings();
    ASSERT_TRUE(hal.play(first));
    EXPECT_TRUE(hal.plays(first.get()));
    // The cycle under way when it was handed over may still play silence.
    ASSERT_TRUE(harness.waitForCycles(21));
    ASSERT_TRUE(hal.play(second));
    hal.waitForHandOver();
    const uint64_t firstRenders = first->renders; // no cycle renders it any more
    // The hand-over is done once the last cycle of the first graph let go of it, which
    // may be before the harness counted that cycle: the second graph's cycles are
    // counted from one that played it.
    const uint64_t secondHandOver = hal.latestHandOver();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (hal.renderedHandOver() != secondHandOver && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(hal.renderedHandOver(), secondHandOver);
    ASSERT_TRUE(harness.waitForCycles(20));
    EXPECT_EQ(first->renders, firstRenders) << "pulled after the hand-over";
    hal.play(nullptr);
    hal.waitForHandOver();
    ASSERT_TRUE(harness.waitForCycles(5));
    EXPECT_EQ(hal.deviceOpenings(), openings);
    hal.closeDevice();

    const std::vector<float>& played = harness.output(0);
    const size_t end = harness.framesRecorded();
    size_t at = 0;
    while (at < end && played[at] == 0.5f)
        ++at;
    EXPECT_GE(at, 20u * 256) << "the first graph from the first recorded frame";
    EXPECT_EQ(at % 256, 0u) << "a graph plays whole cycles";
    const size_t secondStart = at;
    while (at < end && played[at] == -0.25f)
        ++at;
    EXPECT_GE(at - secondStart, 20u * 256) << "the second graph right after the first";
    while (at < end && played[at] == 0.0f)
        ++at;
    EXPECT_EQ(at, end) << "silence once it was handed back, and nothing else";
    EXPECT_EQ(harness.violations(), 0u);
}

// A graph the device could only play as silence is refused, and what played goes on.
TEST_F(SharedUnitTest, AGraphInAFormatTheDeviceCannotPlayIsRefused)
{
    DeviceTest::Harness harness;
    auto playing = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    playing->levels = { 0.5f, 0.5f };
    ASSERT_TRUE(hal.openDevice(48000));
    ASSERT_TRUE(hal.play(playing));
    const uint64_t handOvers = hal.latestHandOver();
    auto bigEndian = std::make_shared<SignalSource>(2, 48000);
    StreamDescription format = *bigEndian->outputStreamFormat();
    format.formatFlags |= kAudioFormatFlagIsBigEndian;
    bigEndian->setOutputStreamFormat(&format);
    const std::shared_ptr<VNAudioUnit> refused[] = {
        bigEndian, std::make_shared<SignalSource>(AudioBufferList::kMaxBuffers + 1, 48000),
        std::make_shared<SignalSource>(AudioBufferList::kMaxBuffers + 1, 44100), // behind a converter
    };
    for (const auto& graph : refused)
        EXPECT_FALSE(hal.play(graph)) << graph->outputStreamFormat()->channelsPerFrame;
    EXPECT_TRUE(hal.plays(playing.get()));
    EXPECT_EQ(hal.latestHandOver(), handOvers);
    ASSERT_TRUE(harness.waitForCycles(3));
    hal.closeDevice();
    EXPECT_EQ(harness.latestCycle(0), std::vector<float>(harness.latestCycle(0).size(), 0.5f));
}

TEST_F(SharedUnitTest, VolumeAndMuteApplyToWhatIsPlayed)
{
    DeviceTest::Harness harness;
    auto source = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    source->levels = { 0.5f, -0.25f };
    ASSERT_TRUE(hal.openDevice(48000));
    hal.setOutputVolume(0.5f);
    ASSERT_TRUE(hal.play(source));
    ASSERT_TRUE(harness.waitForCycles(3));
    hal.setOutputMuted(true);
    ASSERT_TRUE(harness.waitForCycles(3));
    hal.closeDevice();
    EXPECT_EQ(harness.output(0)[0], 0.25f);
    EXPECT_EQ(harness.output(1)[0], -0.125f);
    for (uint32_t c = 0; c < 2; ++c)
        for (float sample : harness.latestCycle(c))
            ASSERT_EQ(sample, 0.0f) << "channel " << c << " plays on after the mute";
}

// What the device plays is a mix, bounded as one: a graph's sample beyond the bound
// plays at the bound, never silenced, and a NaN it made plays as silence, never reaching
// the card.
TEST_F(SharedUnitTest, TheDevicePlaysAMixClippedAtTheBoundAndNoNaN)
{
    DeviceTest::Harness harness;
    auto source = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    source->levels = { 4e6f, std::numeric_limits<float>::quiet_NaN() };
    ASSERT_TRUE(hal.openDevice(48000));
    hal.setOutputVolume(1.0f);
    ASSERT_TRUE(hal.play(source));
    ASSERT_TRUE(harness.waitForCycles(3));
    hal.closeDevice();
    const std::vector<float> left = harness.latestCycle(0), right = harness.latestCycle(1);
    ASSERT_FALSE(left.empty());
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(left[i], VNSampleRule::kLoudestSample) << i;
        ASSERT_EQ(right[i], 0.0f) << i;
    }
}

// The captured input reaches an input unit frame for frame, in the unit's format, in
// the cycle it was captured: played back, it equals the input exactly, from the input
// of the graph's first cycle on (what was captured while the device played silence
// before is not heard).
TEST_F(SharedUnitTest, MicrophoneReachesTheInputUnitWithoutGapsOrRepeats)
{
    struct Case {
        const char* name;
        StreamDescription format;
    };
    const Case cases[] = {
        { "float stereo", floatFormat(48000, 2) },
        { "float mono", floatFormat(48000, 1) },
        { "16-bit stereo", integerFormat(48000, 2, 16) },
        { "8.24 stereo", integerFormat(48000, 2, 32, 24) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTest::Harness harness;
        AudioSession::shared().setPreferredIOBufferDuration(512.0 / 48000, nullptr);
        ASSERT_TRUE(hal.openDevice(48000));
        ASSERT_TRUE(harness.waitForCycles(10)); // captured, never heard
        auto mic = std::make_shared<VNInputAudioUnit>();
        mic->setOutputStreamFormat(&c.format);
        ASSERT_TRUE(mic->initialize());
        EXPECT_EQ(mic->provider(), nullptr) << "at the device's rate: read directly";
        play(mic, harness, 100);
        mic->uninitialize();
        const uint32_t channels = c.format.channelsPerFrame;
        const uint64_t offset = harness.inputOffset();
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < 100 * 512; ++i) {
                const float expected = ch < channels ? DeviceTest::inputSample(offset + i, ch) : 0.0f;
                ASSERT_EQ(harness.output(ch)[i], expected) << "channel " << ch << " frame " << i;
            }
        EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
        EXPECT_EQ(hal.inputCushionFrames(), 0u);
        EXPECT_EQ(harness.violations(), 0u);
        TearDown();
    }
}

namespace {

// A captured input of outside data gone wrong: NaN, 1e30 and an infinity (corrupt), the
// bound and a quarter (sound), by turns.
float damagedInput(uint64_t frame, uint32_t channel)
{
    switch (frame % 4) {
    case 0:
        return std::numeric_limits<float>::quiet_NaN();
    case 1:
        return channel == 0 ? 1e30f : -std::numeric_limits<float>::infinity();
    case 2:
        return VNSampleRule::kLoudestSample;
    default:
        return 0.25f;
    }
}

} // namespace

// The microphone's samples come from outside and are held to the rule of what is read,
// as a file's are: a corrupt one is silence, in float and in integers alike, never full
// scale; the rest arrive as they are (the bound clipping to full scale in integers).
TEST_F(SharedUnitTest, ACorruptSampleTheMicrophoneCapturesIsSilence)
{
    struct Case {
        const char* name;
        StreamDescription format;
        float loudest; // the bound as the format holds it
    };
    const Case cases[] = {
        { "float", floatFormat(48000, 2), VNSampleRule::kLoudestSample },
        { "16-bit", integerFormat(48000, 2, 16), 32767.0f / 32768.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTest::Harness harness(48000 * 4, 2, 0, &damagedInput);
        AudioSession::shared().setPreferredIOBufferDuration(512.0 / 48000, nullptr);
        ASSERT_TRUE(hal.openDevice(48000));
        auto mic = std::make_shared<VNInputAudioUnit>();
        mic->setOutputStreamFormat(&c.format);
        ASSERT_TRUE(mic->initialize());
        play(mic, harness, 20);
        mic->uninitialize();
        const uint64_t offset = harness.inputOffset();
        size_t wrong = 0;
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < 20 * 512; ++i) {
                const uint64_t frame = offset + i;
                const float expected = frame % 4 == 2 ? c.loudest : frame % 4 == 3 ? 0.25f : 0.0f;
                wrong += harness.output(ch)[i] != expected;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(harness.violations(), 0u);
        TearDown();
    }
}

// Without a device an input unit hears silence, in memory of its own when the caller
// passes none.
TEST_F(SharedUnitTest, WithoutADeviceTheMicrophoneIsSilent)
{
    DeviceTest::Harness harness; // a device that would open at the rate asked for, not opened
    AudioSession::shared().setPreferredSampleRate(48000, nullptr);
    const StreamDescription format = integerFormat(48000, 2, 16);
    auto mic = std::make_shared<VNInputAudioUnit>();
    mic->setOutputStreamFormat(&format);
    ASSERT_TRUE(mic->initialize());
    for (uint64_t frames : frameCounts()) {
        SCOPED_TRACE(frames);
        AudioBufferList list;
        list.numberBuffers = 2; // no memory: the unit hands out its own
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*mic, &list, frames, &flags), 0);
        EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
        for (uint32_t c = 0; c < 2; ++c) {
            ASSERT_NE(list.buffers[c].data, nullptr);
            const auto* samples = static_cast<const uint8_t*>(list.buffers[c].data);
            for (uint64_t i = 0; i < frames * 2; ++i)
                ASSERT_EQ(samples[i], 0) << "channel " << c << " byte " << i;
        }
    }
    mic->uninitialize();
}

TEST_F(SharedUnitTest, EachOpeningChoosesTheFlavourAgain)
{
    DeviceTest::Harness harness;
    hal.setAGCEnabled(false);
    hal.setBypassesVoiceProcessing(true);
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_EQ(hal.subtype(), kVNRemoteIOSubtype);
    const uint64_t openings = hal.deviceOpenings();
    // The voice processor is prepared with the device: a switch changed opens it again.
    hal.setBypassesVoiceProcessing(false);
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_EQ(hal.subtype(), kVNVoiceProcessingIOSubtype);
    EXPECT_EQ(hal.deviceOpenings(), openings + 1);
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_EQ(hal.deviceOpenings(), openings + 1) << "nothing changed since: kept open";
    hal.setBypassesVoiceProcessing(true);
    hal.setAGCEnabled(true);
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_EQ(hal.subtype(), kVNVoiceProcessingIOSubtype) << "gain control alone";
    EXPECT_EQ(hal.deviceOpenings(), openings + 2);
    hal.setAGCEnabled(false);
}

TEST_F(SharedUnitTest, PublishingWithoutAJackServerAnswersNo)
{
    const std::string saved = std::getenv("JACK_DEFAULT_SERVER") ? std::getenv("JACK_DEFAULT_SERVER") : "";
    setenv("JACK_DEFAULT_SERVER", "tessaro2-no-such-server", 1);
    EXPECT_FALSE(hal.publish());
    setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
    // Nothing else broke: the device still plays.
    DeviceTest::Harness harness;
    auto source = std::make_shared<SignalSource>(2, 48000);
    play(source, harness, 3);
    EXPECT_EQ(harness.output(0)[100], source->value(0, 100));
}

// A card that plays but cannot record: the device opens output only, the unit says
// so (the model refuses to arm a recording on it), and playback goes on. The next
// device that does open the microphone clears it.
TEST_F(SharedUnitTest, AMicrophoneThatCannotOpenIsReportedAndPlaybackGoesOn)
{
    DeviceTest::Harness harness;
    AudioDeviceOptions options = AudioSession::shared().deviceOptions();
    options.nullHasInput = false;
    AudioSession::shared().setDeviceOptions(options);
    auto source = std::make_shared<SignalSource>(2, 48000);
    ASSERT_TRUE(hal.openDevice(48000));
    EXPECT_FALSE(hal.isDuplex());
    EXPECT_TRUE(hal.inputUnavailable());
    EXPECT_NE(hal.inputError().description.find("microphone"), std::string::npos) << hal.inputError().description;
    play(source, harness, 3);
    for (uint64_t n : { 0u, 100u, 1000u })
        EXPECT_EQ(harness.output(0)[n], source->value(0, n)) << "playback goes on";

    options.nullHasInput = true;
    AudioSession::shared().setDeviceOptions(options);
    ASSERT_TRUE(hal.openDevice(48000)) << "other options: opened again";
    EXPECT_TRUE(hal.isDuplex());
    EXPECT_FALSE(hal.inputUnavailable());
}
