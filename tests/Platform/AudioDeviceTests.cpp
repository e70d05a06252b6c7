/*
 * Tests AudioDevice on its null backend in free-running and real-time pacing, its
 * open/start/stop/close order, and what happens when JACK has no server. It also covers
 * AudioSession's property, category, duration and rate rules, and JackOutput's refusals. Recorder
 * is the context passed to open: on each cycle it records sample-time continuity and thread
 * marking, copies input to output, and checks the input against the pattern the beforeCycle hook
 * writes. The afterCycle hook then checks that this copy reached the device's output.
 * waitForCycles polls the device's cycle counter.
 */
#include "AudioDevice.h"
#include "AudioSession.h"
#include "JackOutput.h"
#include "RealTimeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// All other options keep their defaults; only the backend and the null device's pacing are chosen.
AudioDeviceOptions nullOptions(NullDevicePacing pacing)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = pacing;
    return options;
}

// Points JACK at a server that does not exist for the life of one test.
class NoJackServer {
public:
    NoJackServer()
    {
        // The previous value is kept so the destructor can put it back; if the variable was unset,
        // m_saved stays empty and the destructor sets it to an empty string.
        if (const char* name = std::getenv("JACK_DEFAULT_SERVER"))
            m_saved = name;
        // The third argument 1 overwrites any value already set.
        setenv("JACK_DEFAULT_SERVER", "tessaro2-no-such-server", 1);
    }
    ~NoJackServer() { setenv("JACK_DEFAULT_SERVER", m_saved.c_str(), 1); }

private:
    std::string m_saved;
};

// Polls up to a deadline no healthy machine reaches, however loaded.
bool waitForCycles(const AudioDevice& device, uint64_t cycles)
{
    // The 120 s limit makes a stalled device fail the test's assertion instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (device.cycles() < cycles)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Copies the input to the output and checks what the device hands over.
struct Recorder {
    // Counts callback invocations, so it indexes began and can be compared with the hook count.
    uint64_t cycles = 0;
    // The sample time the next cycle must start at, sampleTime + frames of the previous one; it
    // starts at 0, so the first cycle must too.
    uint64_t nextSampleTime = 0;
    bool sampleTimesContinuous = true;
    bool inputMatchesHook = true;
    // Stays true only if every output sample was non-zero when handed in, that is, the device did
    // not clear the buffer before the callback.
    bool outputWasStale = true;
    uint32_t inputChannels = 0;
    // Whether the cycles ran on a thread marked as a device's real-time one.
    bool anyOnRealTimeThread = false;
    bool allOnRealTimeThread = true;
    // The monotonic clock at each of the first cycles, as the cycle began.
    std::vector<std::chrono::steady_clock::time_point> began = std::vector<std::chrono::steady_clock::time_point>(400);

    static void cycle(void* context, const AudioDeviceCycle& cycle)
    {
        Recorder& self = *static_cast<Recorder*>(context);
        if (self.cycles < self.began.size())
            self.began[self.cycles] = std::chrono::steady_clock::now();
        self.sampleTimesContinuous = self.sampleTimesContinuous && cycle.sampleTime == self.nextSampleTime;
        self.nextSampleTime = cycle.sampleTime + cycle.frames;
        self.inputChannels = cycle.inputChannels;
        self.anyOnRealTimeThread = self.anyOnRealTimeThread || RealTimeThread::isCurrent();
        self.allOnRealTimeThread = self.allOnRealTimeThread && RealTimeThread::isCurrent();
        for (uint32_t c = 0; c < cycle.outputChannels; ++c)
            for (uint32_t i = 0; i < cycle.frames; ++i) {
                self.outputWasStale = self.outputWasStale && cycle.output[c][i] != 0.0f;
                // Output channel c reads input channel c modulo the input count, so two outputs
                // over one input both copy it; with no input buffer the output gets silence.
                const float in = cycle.input ? cycle.input[c % cycle.inputChannels][i] : 0.0f;
                // The value beforeCycle writes: at sampleTime 480, frame 3, channel 1 it is 483 +
                // 0.5 = 483.5.
                self.inputMatchesHook = self.inputMatchesHook && in == float(cycle.sampleTime + i) + float(c) * 0.5f;
                cycle.output[c][i] = in;
            }
        ++self.cycles;
    }
};

} // namespace

TEST(AudioDevice, FreeRunningNullDeviceRunsCyclesBackToBackWithHookedInput)
{
    struct Hooks {
        uint64_t outputsSeen = 0;
        bool outputEchoesInput = true;
    } hooks;
    AudioDeviceOptions options = nullOptions(NullDevicePacing::FreeRunning);
    options.testHooks.context = &hooks;
    // cycle × frames equals the sample time when cycles run from 0 without gaps, so this matches
    // Recorder's check; cycle 2 of 480 frames, frame 5, channel 1 gives 960 + 5 + 0.5 = 965.5.
    options.testHooks.beforeCycle = [](void*, float* const* input, uint32_t channels, uint32_t frames, uint64_t cycle) {
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                input[c][i] = float(cycle * frames + i) + float(c) * 0.5f;
    };
    options.testHooks.afterCycle
        = [](void* context, const float* const* output, uint32_t channels, uint32_t frames, uint64_t cycle) {
              Hooks& self = *static_cast<Hooks*>(context);
              for (uint32_t c = 0; c < channels; ++c)
                  self.outputEchoesInput = self.outputEchoesInput
                      && output[c][frames - 1] == float(cycle * frames + frames - 1) + float(c) * 0.5f;
              ++self.outputsSeen;
          };
    Recorder recorder;
    AudioDevice device;
    Error error;
    // The fourth field is the input channel count, as inputChannels() shows here and in the tests
    // below; 480 frames at 48000 Hz make a 10 ms cycle, 100 a second.
    ASSERT_TRUE(device.open(options, { 48000, 480, 2, 2 }, &Recorder::cycle, &recorder, &error)) << error.description;
    EXPECT_EQ(device.backend(), AudioBackend::Null);
    EXPECT_EQ(device.sampleRate(), 48000);
    EXPECT_EQ(device.bufferFrames(), 480u);
    EXPECT_EQ(device.inputChannels(), 2u);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.start(&error));
    ASSERT_TRUE(waitForCycles(device, 2000)); // 20 s of audio
    // Back to back: at some moment more cycles have run than a real clock allows, which a
    // paced device never does (see below). A loaded machine may hold the thread back for
    // seconds at its start, so this is watched up to a deadline, not judged from the first
    // cycles.
    const auto period = std::chrono::microseconds(10000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ranAhead = false;
    while (!ranAhead && std::chrono::steady_clock::now() < deadline) {
        const uint64_t done = device.cycles();
        // Ahead of the clock when fewer than done × 10 ms have passed since start: 3000 cycles
        // done 5 s after start is 30 s of audio in 5 s.
        ranAhead = std::chrono::steady_clock::now() < started + period * done;
        if (!ranAhead)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device.stop();
    EXPECT_GE(recorder.cycles, 2000u);
    EXPECT_TRUE(ranAhead) << device.cycles() << " cycles ran in "
                          << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s";
    // One afterCycle per callback: the hooks run around every cycle, not a sample of them.
    EXPECT_EQ(hooks.outputsSeen, recorder.cycles);
    EXPECT_TRUE(recorder.sampleTimesContinuous);
    EXPECT_TRUE(recorder.inputMatchesHook);
    EXPECT_TRUE(recorder.outputWasStale) << "the null device must hand over stale output memory";
    EXPECT_TRUE(hooks.outputEchoesInput);
    EXPECT_EQ(device.xruns(), 0u);
    EXPECT_FALSE(recorder.anyOnRealTimeThread) << "paced by nothing, it runs ahead of any reading ahead";
}

TEST(AudioDevice, RealTimeNullDeviceKeepsTheClock)
{
    Recorder recorder;
    AudioDevice device;
    ASSERT_TRUE(device.open(
        nullOptions(NullDevicePacing::RealTime), { 44100, 441, 2, 0 }, &Recorder::cycle, &recorder, nullptr));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.start(nullptr));
    ASSERT_TRUE(waitForCycles(device, 50));
    device.stop();
    // 100 cycles a second: cycle n never begins before (n + 1) periods have passed,
    // however late the machine runs it. A loaded machine only makes cycles later,
    // so nothing here depends on its speed.
    const auto period = std::chrono::microseconds(10000);
    ASSERT_GE(recorder.cycles, 50u);
    for (size_t n = 0; n < 50; ++n)
        ASSERT_GE(recorder.began[n], started + period * (n + 1)) << "cycle " << n << " came early";
    EXPECT_TRUE(recorder.sampleTimesContinuous);
    // The last cycle reported the zero input channels asked for at open.
    EXPECT_EQ(recorder.inputChannels, 0u);
    EXPECT_TRUE(recorder.allOnRealTimeThread) << "paced as a card, its players take what was read ahead";
}

TEST(AudioDevice, StopAndStartAgainAndCloseAreSafeInAnyOrder)
{
    Recorder recorder;
    AudioDevice device;
    // Stop and close on a device never opened are tolerated, while start is refused with false.
    device.stop();
    device.close();
    EXPECT_FALSE(device.start(nullptr));
    ASSERT_TRUE(device.open(
        nullOptions(NullDevicePacing::FreeRunning), { 44100, 64, 1, 1 }, &Recorder::cycle, &recorder, nullptr));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(device.start(nullptr));
        // A second start on a running device succeeds, and a second stop at 480 is tolerated, in
        // each of three rounds.
        ASSERT_TRUE(device.start(nullptr));
        // Waits for ten cycles past the count read at this moment, showing the restarted device
        // runs again.
        ASSERT_TRUE(waitForCycles(device, device.cycles() + 10));
        device.stop();
        device.stop();
    }
    EXPECT_TRUE(device.isOpen());
    device.close();
    EXPECT_FALSE(device.isOpen());
    EXPECT_FALSE(
        device.open(nullOptions(NullDevicePacing::FreeRunning), { 0, 64, 1, 1 }, &Recorder::cycle, &recorder, nullptr));
}

// JACK asked for by name, with no server to be had: refused, or, as the application asks,
// the stand-in plays and the device says what was asked for and why it did not open (the
// user is told). The automatic choice falls through to another backend without a word of
// refusal.
TEST(AudioDevice, WithoutAJackServerJackIsRefusedOrStoodInForAndTheAutomaticChoiceFallsThrough)
{
    NoJackServer noServer;
    // With no server to reach, the JACK sample rate reads 0.
    EXPECT_EQ(AudioDevice::jackServerSampleRate(), 0);

    AudioDeviceOptions jack;
    jack.backend = AudioBackend::Jack;
    Recorder recorder;
    AudioDevice device;
    Error error;
    // Without standInWhenRefused the open fails with a description, and refusal() stays empty
    // because nothing stood in.
    EXPECT_FALSE(device.open(jack, { 44100, 1323, 2, 1 }, &Recorder::cycle, &recorder, &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_TRUE(device.refusal().empty());

    // Now open succeeds on the null backend while refusedBackend and refusal record what was asked
    // for and why it was not had.
    jack.standInWhenRefused = true;
    ASSERT_TRUE(device.open(jack, { 44100, 1323, 2, 1 }, &Recorder::cycle, &recorder, &error)) << error.description;
    EXPECT_EQ(device.backend(), AudioBackend::Null);
    EXPECT_EQ(device.refusedBackend(), AudioBackend::Jack);
    EXPECT_EQ(device.refusal(), "no JACK server is running");
    EXPECT_EQ(device.inputChannels(), 1u) << "the stand-in records";
    device.close();

    AudioBackend probed = AudioBackend::Automatic;
    // The default options make the automatic choice; probed reports the backend tried, which must
    // not be JACK, with a positive rate.
    const double rate = AudioDevice::probeSampleRate(AudioDeviceOptions {}, 44100, &probed);
    EXPECT_NE(probed, AudioBackend::Jack);
    EXPECT_GT(rate, 0);
    ASSERT_TRUE(device.open(AudioDeviceOptions {}, { 44100, 1323, 2, 1 }, &Recorder::cycle, &recorder, &error))
        << error.description;
    EXPECT_NE(device.backend(), AudioBackend::Jack);
    // Automatic as the refused backend here means nothing was refused.
    EXPECT_EQ(device.refusedBackend(), AudioBackend::Automatic);
    EXPECT_TRUE(device.refusal().empty());
    EXPECT_GT(device.bufferFrames(), 0u);
    device.close();
}

TEST(AudioSession, OverridesAreStoredAndUnknownPropertiesRefused)
{
    AudioSession& session = AudioSession::shared();
    for (uint32_t id :
        { kAudioSessionProperty_OverrideCategoryMixWithOthers, kAudioSessionProperty_OtherMixableAudioShouldDuck,
            kAudioSessionProperty_OverrideCategoryEnableBluetoothInput,
            kAudioSessionProperty_OverrideCategoryDefaultToSpeaker }) {
        // Starts at 7 so a getProperty that wrote nothing would not pass as 0 or 1.
        uint32_t value = 7;
        // Each of the four overrides is set to 1 and then 0, and read back after each set.
        ASSERT_EQ(session.setProperty(id, 1), 0);
        ASSERT_EQ(session.getProperty(id, &value), 0);
        EXPECT_EQ(value, 1u);
        ASSERT_EQ(session.setProperty(id, 0), 0);
        ASSERT_EQ(session.getProperty(id, &value), 0);
        EXPECT_EQ(value, 0u);
    }
    uint32_t value = 7;
    // An unknown id returns the unsupported-property error and leaves value at 7; setting it is
    // refused with the same code.
    EXPECT_EQ(session.getProperty(fourCharCode("nope"), &value), kAudioSessionUnsupportedPropertyError);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(session.setProperty(fourCharCode("nope"), 1), kAudioSessionUnsupportedPropertyError);
}

TEST(AudioSession, CategoryDurationAndRateAreCheckedAndTheOpenDeviceWins)
{
    AudioSession& session = AudioSession::shared();
    Error error;
    EXPECT_TRUE(session.setCategory(kAudioSessionCategoryPlayAndRecord, &error));
    EXPECT_FALSE(session.setCategory("Karaoke", &error));
    EXPECT_EQ(session.category(), kAudioSessionCategoryPlayAndRecord);

    // The shared session must still hold 0.03 s here; this test puts it back at 575.
    EXPECT_DOUBLE_EQ(session.preferredIOBufferDuration(), 0.03);
    // Zero, a negative value, 2 s and NaN are all refused; 0.005 s is accepted.
    for (double bad : { 0.0, -0.01, 2.0, std::nan("") })
        EXPECT_FALSE(session.setPreferredIOBufferDuration(bad, &error)) << bad;
    EXPECT_TRUE(session.setPreferredIOBufferDuration(0.005, &error));
    // With no device open, the reported duration is the preferred one.
    EXPECT_DOUBLE_EQ(session.IOBufferDuration(), 0.005);

    const AudioDeviceOptions saved = session.deviceOptions();
    session.setDeviceOptions(nullOptions(NullDevicePacing::RealTime));
    EXPECT_FALSE(session.setPreferredSampleRate(0, &error));
    EXPECT_TRUE(session.setPreferredSampleRate(96000, &error));
    EXPECT_EQ(session.sampleRate(), 96000);
    // The open device's rate and buffer win over the preference: 256 frames at 48000 Hz give about
    // 5.33 ms, and after close the preferred 96000 is reported again.
    session.deviceDidOpen(48000, 256);
    EXPECT_EQ(session.sampleRate(), 48000);
    EXPECT_DOUBLE_EQ(session.IOBufferDuration(), 256.0 / 48000);
    session.deviceDidClose();
    EXPECT_EQ(session.sampleRate(), 96000);
    // Options, rate and duration are restored for the tests that follow.
    session.setDeviceOptions(saved);
    session.setPreferredSampleRate(44100, nullptr);
    session.setPreferredIOBufferDuration(0.03, nullptr);
}

TEST(JackOutput, RefusesAColonInTheNameAndAnswersNoWithoutAServer)
{
    NoJackServer noServer;
    JackOutput output;
    Error error;
    EXPECT_FALSE(output.open("Vornak:Tessaro2", &error));
    // The error description contains the colon.
    EXPECT_NE(error.description.find(':'), std::string::npos);
    // A name without a colon still fails, because no server exists.
    EXPECT_FALSE(output.open("Vornak-Tessaro2", &error));
    EXPECT_FALSE(output.isOpen());
    // Pushing into a closed output is harmless.
    float samples[64] = {};
    const float* channels[] = { samples };
    output.push(channels, 1, 64, 48000);
    output.close();
}
