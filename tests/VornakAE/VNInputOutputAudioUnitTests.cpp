#include "DeviceTestSupport.h"
#include "EngineTestSupport.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace EngineTest;

namespace {

// Passes the microphone through: the client side of the shared unit in a graph.
class MicThrough : public VNAudioUnit {
public:
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* timestamp,
                    uint32_t* flags) noexcept override
    {
        return m_provider ? m_provider->render(io, frames, timestamp, flags) : -1;
    }
};

// Builds provider -> S (output side) and optionally S -> client (input side), and
// takes both apart again whatever a test did.
class SharedUnitTest : public ::testing::Test {
protected:
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();

    void TearDown() override
    {
        hal.stop();
        hal.uninitialize();
        if (hal.client())
            hal.client()->detach(&hal);
        if (hal.provider())
            hal.detach(hal.provider().get());
        hal.setOutputMuted(false);
    }

    // Plays `source` on the null device for `cycles` cycles.
    void play(const std::shared_ptr<VNAudioUnit>& source, DeviceTest::Harness& harness, uint64_t cycles)
    {
        ASSERT_TRUE(hal.attach(source));
        ASSERT_TRUE(hal.initialize());
        ASSERT_TRUE(hal.start());
        ASSERT_TRUE(harness.waitForCycles(cycles));
        hal.stop();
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

TEST(VNInputOutputAudioUnitSubtype, VoiceProcessingOnlyInFullDuplexWithAGCOrWithoutBypass)
{
    struct Case {
        bool provider, client, agc, bypass;
        uint32_t expected;
    };
    const Case cases[] = {
        { true, true, false, true, kVNRemoteIOSubtype },
        { true, true, false, false, kVNVoiceProcessingIOSubtype },
        { true, true, true, true, kVNVoiceProcessingIOSubtype },
        { true, true, true, false, kVNVoiceProcessingIOSubtype },
        { true, false, true, false, kVNRemoteIOSubtype },
        { false, true, true, false, kVNRemoteIOSubtype },
        { false, false, false, false, kVNRemoteIOSubtype },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VNInputOutputAudioUnit::subtypeFor(c.provider, c.client, c.agc, c.bypass), c.expected)
            << c.provider << c.client << c.agc << c.bypass;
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

TEST_F(SharedUnitTest, BufferLengthComesFromThePreferredDurationAndIsReported)
{
    DeviceTest::Harness harness;
    EXPECT_EQ(hal.outputVolume(), 0.0f) << "no device yet";
    hal.setOutputVolume(0.25f);
    auto source = std::make_shared<SignalSource>(2, 48000);
    ASSERT_TRUE(hal.attach(source));
    EXPECT_FALSE(hal.attach(std::make_shared<SignalSource>(2, 48000))) << "a second provider is refused";
    ASSERT_TRUE(hal.initialize());
    EXPECT_TRUE(hal.initialize()) << "again: at once";
    EXPECT_FALSE(hal.initialized()) << "answers NO whatever its state";
    EXPECT_EQ(hal.device().bufferFrames(), 1440u) << "0.03 s at 48 kHz";
    EXPECT_DOUBLE_EQ(AudioSession::shared().IOBufferDuration(), 0.03);
    EXPECT_EQ(AudioSession::shared().sampleRate(), 48000);
    EXPECT_EQ(hal.device().inputChannels(), 0u) << "output only without a client";
    EXPECT_FALSE(hal.isDuplex());
    EXPECT_EQ(hal.outputVolume(), 1.0f) << "a new device starts at full volume";
    hal.uninitialize();

    AudioSession::shared().setPreferredIOBufferDuration(0.005, nullptr);
    ASSERT_TRUE(hal.initialize());
    EXPECT_EQ(hal.device().bufferFrames(), 240u);
}

TEST_F(SharedUnitTest, VolumeAndMuteApplyToWhatIsPlayed)
{
    DeviceTest::Harness harness;
    auto source = std::make_shared<SignalSource>(2, 48000, SignalSource::Signal::DC);
    source->levels = { 0.5f, -0.25f };
    ASSERT_TRUE(hal.attach(source));
    ASSERT_TRUE(hal.initialize());
    hal.setOutputVolume(0.5f);
    ASSERT_TRUE(hal.start());
    ASSERT_TRUE(harness.waitForCycles(3));
    hal.setOutputMuted(true);
    ASSERT_TRUE(harness.waitForCycles(3));
    hal.stop();
    EXPECT_EQ(harness.output(0)[0], 0.25f);
    EXPECT_EQ(harness.output(1)[0], -0.125f);
    for (uint32_t c = 0; c < 2; ++c)
        for (float sample : harness.latestCycle(c))
            ASSERT_EQ(sample, 0.0f) << "channel " << c << " plays on after the mute";
}

// The captured input reaches the client frame for frame, in the client's format,
// in the cycle it was captured: played back, it equals the input exactly.
TEST_F(SharedUnitTest, MicrophoneReachesTheClientWithoutGapsOrRepeats)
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
        auto mic = std::make_shared<MicThrough>();
        hal.setOutputStreamFormat(&c.format);
        mic->setOutputStreamFormat(&c.format);
        ASSERT_TRUE(mic->attach(VNInputOutputAudioUnit::sharedInstance()));
        EXPECT_EQ(hal.client(), mic.get());
        EXPECT_FALSE(std::make_shared<MicThrough>()->attach(VNInputOutputAudioUnit::sharedInstance()))
            << "a second client is refused";
        play(mic, harness, 100);
        EXPECT_TRUE(hal.isDuplex());
        EXPECT_EQ(hal.device().inputChannels(), c.format.channelsPerFrame);
        const uint32_t channels = c.format.channelsPerFrame;
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < 100 * 512; ++i) {
                const float expected = ch < channels ? DeviceTest::inputSample(i, ch) : 0.0f;
                ASSERT_EQ(harness.output(ch)[i], expected) << "channel " << ch << " frame " << i;
            }
        EXPECT_EQ(hal.inputUnderrunFrames(), 0u);
        EXPECT_EQ(hal.inputOverflowFrames(), 0u);
        EXPECT_EQ(hal.inputCushionFrames(), 0u);
        EXPECT_EQ(harness.violations(), 0u);
        TearDown();
    }
}

TEST_F(SharedUnitTest, WithoutAProviderNothingOpensAndTheMicrophoneIsSilent)
{
    DeviceTest::Harness harness;
    auto mic = std::make_shared<MicThrough>();
    const StreamDescription format = floatFormat(48000, 2);
    hal.setOutputStreamFormat(&format);
    ASSERT_TRUE(mic->attach(VNInputOutputAudioUnit::sharedInstance()));
    EXPECT_TRUE(hal.initialize());
    EXPECT_FALSE(hal.isDeviceOpen());
    EXPECT_TRUE(hal.start()) << "starts nothing";
    Buffers buffers(2, 64);
    uint32_t flags = 0;
    EXPECT_EQ(hal.render(&buffers.list, 64, nullptr, &flags), kVNAudioUnitErr_Uninitialized);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
}

TEST_F(SharedUnitTest, EachInitialisationChoosesTheFlavourAgain)
{
    DeviceTest::Harness harness;
    auto mic = std::make_shared<MicThrough>();
    const StreamDescription format = floatFormat(48000, 1);
    hal.setOutputStreamFormat(&format);
    mic->setOutputStreamFormat(&format);
    ASSERT_TRUE(mic->attach(VNInputOutputAudioUnit::sharedInstance()));
    ASSERT_TRUE(hal.attach(mic));
    hal.setAGCEnabled(false);
    hal.setBypassesVoiceProcessing(true);
    ASSERT_TRUE(hal.initialize());
    EXPECT_EQ(hal.subtype(), kVNRemoteIOSubtype);
    hal.setBypassesVoiceProcessing(false);
    EXPECT_EQ(hal.subtype(), kVNRemoteIOSubtype) << "not before the next initialisation";
    hal.uninitialize();
    ASSERT_TRUE(hal.initialize());
    EXPECT_EQ(hal.subtype(), kVNVoiceProcessingIOSubtype);
    hal.setBypassesVoiceProcessing(true);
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

// The output side may open the device before the microphone's client attaches (the
// client's format set on the shared unit by an earlier graph): a client that then
// passes no memory of its own gets silence in the shared unit's memory.
TEST_F(SharedUnitTest, AClientAttachedAfterTheDeviceOpenedGetsSilenceInMemoryOfTheUnit)
{
    DeviceTest::Harness harness;
    const StreamDescription format = integerFormat(48000, 2, 16);
    hal.setOutputStreamFormat(&format);
    auto source = std::make_shared<SignalSource>(2, 48000);
    ASSERT_TRUE(hal.attach(source));
    ASSERT_TRUE(hal.initialize());
    EXPECT_FALSE(hal.isDuplex());
    auto mic = std::make_shared<MicThrough>();
    mic->setOutputStreamFormat(&format);
    ASSERT_TRUE(mic->attach(VNInputOutputAudioUnit::sharedInstance()));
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
    const StreamDescription format = floatFormat(48000, 2);
    hal.setOutputStreamFormat(&format);
    auto mic = std::make_shared<MicThrough>();
    mic->setOutputStreamFormat(&format);
    ASSERT_TRUE(mic->attach(VNInputOutputAudioUnit::sharedInstance()));
    auto source = std::make_shared<SignalSource>(2, 48000);
    play(source, harness, 3);
    EXPECT_TRUE(hal.isDeviceOpen());
    EXPECT_FALSE(hal.isDuplex());
    EXPECT_TRUE(hal.inputUnavailable());
    EXPECT_NE(hal.inputError().description.find("microphone"), std::string::npos) << hal.inputError().description;
    for (uint64_t n : {0u, 100u, 1000u})
        EXPECT_EQ(harness.output(0)[n], source->value(0, n)) << "playback goes on";

    hal.uninitialize();
    options.nullHasInput = true;
    AudioSession::shared().setDeviceOptions(options);
    ASSERT_TRUE(hal.initialize());
    EXPECT_TRUE(hal.isDuplex());
    EXPECT_FALSE(hal.inputUnavailable());
}
