#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The sound card, reached through JACK as a client of our own or through RtAudio
// (PulseAudio, ALSA), or a null device of our own when no backend opens. `open`
// tries, in this order, JACK (a server that does not run refuses at once), then
// PulseAudio when its server's socket exists, then ALSA, then the null device;
// a backend that refuses the stream hands over to the next one. A backend asked for
// by name is the only one tried; with standInWhenRefused, when it does not open, the
// null device stands in for it (playing beats not playing, and a user who asked for
// JACK would rather hear silence than their mix on another card): refusedBackend() and
// refusal() then say what was asked for and why it did not open, so that the user can
// be told.
//
// Threads: open, start, stop and close come from the control thread (the main
// thread for the live graph). The cycle callback runs on the device's real-time
// thread; the loss handler on a watchdog thread of the device's own, never on the
// device thread. Audio is 32-bit float, non-interleaved, one buffer per channel.
//
// The null device runs the callback from a thread of its own with silent input:
// paced in real time (one cycle every bufferFrames / sampleRate seconds), or
// free-running (cycles back to back, for fast deterministic tests). Before each
// cycle it fills the output with a non-zero pattern, as a real card hands stale
// memory, so a callback that leaves a channel unwritten is heard in tests.

#include "Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class AudioBackend { Automatic, Jack, PulseAudio, Alsa, Null };
const char* audioBackendName(AudioBackend backend);

enum class NullDevicePacing { RealTime, FreeRunning };
// What the null device records: silence, or a test tone (a 440 Hz sine at -12 dBFS in
// every channel) so a take made without a card holds something to hear and check.
enum class NullDeviceInput { Silence, TestTone };

// Test hooks, called on the device thread around every cycle of any backend, and at
// each opening.
struct AudioDeviceTestHooks {
    void* context = nullptr;
    // Before the cycle. The null device's input starts as silence and may be
    // filled here; other backends' input is what was captured (leave it alone).
    void (*beforeCycle)(void* context, float* const* input, uint32_t channels, uint32_t frames, uint64_t cycle)
        = nullptr;
    // After the cycle, with what the callback wrote.
    void (*afterCycle)(void* context, const float* const* output, uint32_t channels, uint32_t frames, uint64_t cycle)
        = nullptr;
    // On the control thread, before any backend is tried: true refuses the opening, as
    // when the card went away.
    bool (*refuseOpen)(void* context) = nullptr;
    bool operator==(const AudioDeviceTestHooks&) const = default;
};

// Which device to use; set by the application (automatic) or by tests.
struct AudioDeviceOptions {
    AudioBackend backend = AudioBackend::Automatic;
    NullDevicePacing nullPacing = NullDevicePacing::RealTime;
    // The null device runs at the rate asked for, or at this one when set, as a
    // card with a fixed clock does.
    double nullSampleRate = 0;
    // False: the null device is a card that plays but cannot record, so input asked
    // of it is refused as a real backend refuses it (tests of that path).
    bool nullHasInput = true;
    NullDeviceInput nullInput = NullDeviceInput::Silence;
    AudioDeviceTestHooks testHooks;
    // The stream's client name under JACK; JACK reserves ':' so it never holds one.
    std::string clientName = "Tessaro2";
    // A backend asked for by name that does not open gives way to the null device (the
    // application's choice, which tells the user); without it, it refuses the opening, as a
    // test of that backend wants.
    bool standInWhenRefused = false;
    bool operator==(const AudioDeviceOptions&) const = default;
};

// What the caller wants; the device grants what it can and reports it.
struct AudioDeviceRequest {
    double sampleRate = 44100;
    uint32_t bufferFrames = 1323;
    uint32_t outputChannels = 2;
    uint32_t inputChannels = 0; // 0: output only
};

// One cycle as the device hands it over; every pointer holds `frames` samples.
struct AudioDeviceCycle {
    const float* const* input = nullptr; // null when the stream has no input
    uint32_t inputChannels = 0;
    float* const* output = nullptr;
    uint32_t outputChannels = 0;
    uint32_t frames = 0;
    uint64_t sampleTime = 0; // frames delivered since start
    uint64_t hostTime = 0; // monotonic clock at the cycle, in nanoseconds
    bool xrun = false; // the backend lost data since the previous cycle
};

class AudioDevice {
public:
    // Device thread: must fill every output channel and must not allocate or block.
    using Callback = void (*)(void* context, const AudioDeviceCycle& cycle);
    // Watchdog thread, at most once per start: the device was lost (the server
    // stopped, the card went away). The device is dead; the owner closes it.
    using LossHandler = std::function<void(const Error& error)>;

    AudioDevice();
    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Opens the first backend that takes the stream. Error domain "AudioDevice". A
    // backend that plays but cannot open the input asked for is taken output only
    // (playing without the microphone beats not playing): inputChannels() is then 0
    // and inputFailure() says why.
    bool open(const AudioDeviceOptions& options, const AudioDeviceRequest& request, Callback callback, void* context,
        Error* error);
    bool start(Error* error);
    void stop();
    void close();

    // Before start; called on the watchdog thread.
    void setLossHandler(LossHandler handler);

    bool isOpen() const;
    bool isRunning() const;
    // What was granted, valid while open.
    AudioBackend backend() const;
    std::string deviceName() const;
    double sampleRate() const;
    uint32_t bufferFrames() const;
    uint32_t inputChannels() const;
    // Why the input asked for at open could not be opened; empty when it was, or when
    // none was asked for.
    const std::string& inputFailure() const;
    // The backend asked for by name that did not open, the null device standing in for it
    // (Automatic when what was asked for opened), and why it did not open.
    AudioBackend refusedBackend() const;
    const std::string& refusal() const;
    uint32_t outputChannels() const;
    // The backend's own latency estimate in frames (0 when it has none).
    long latencyFrames() const;
    // Counts since open; any thread.
    uint64_t cycles() const;
    uint64_t xruns() const;

    // The backend `open` would pick for these options and the rate it would run
    // at when asked for `wantedRate` (JACK imposes its server's rate).
    static double probeSampleRate(
        const AudioDeviceOptions& options, double wantedRate, AudioBackend* backend = nullptr);
    // The running JACK server's rate, 0 when none runs, asked of the server through
    // a client of its own. Never starts a server.
    static double jackServerSampleRate();
    // The same without asking again: what a device learned when it last opened on
    // the server, else one probe remembered. Forgotten when a device loses the server
    // or fails to reach it. Any thread but a device's.
    static double knownJackServerSampleRate();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
