#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The one object that reaches the sound device. The device is opened once and stays
// open while the application runs: it is opened again only when what it was opened
// with changes (the device options, the preferred buffer duration, the rate a graph
// asks for) or when it was lost. What it plays is handed over, not rebuilt around it:
// `play` publishes a graph (initialised and started, behind a converter to the
// device's rate when the rates differ) through the engine's snapshot hand-over, and
// from its next cycle on the device pulls that graph in place of the one before; a
// graph handed back (`play(nullptr)`) leaves silence. `waitForHandOver` returns once
// no cycle renders a graph handed over before, so the caller may stop it, read its
// recorders and take it apart. Opening, playing and stopping graphs never opens a
// device or a JACK client of its own.
//
// The device is opened with the microphone where one opens (playing without it beats
// not playing). Every input unit of a graph reads the captured input through
// `readInput`; the first one to read after a hand-over owns it until the next, so the
// input is neither repeated nor cut. At each hand-over the input starts afresh in step
// with the output, as on a newly started device: what waited unread is dropped, and a
// graph behind rate converters gets a cushion of silence first.
//
// The device cycle enforces the render contract for the graph: the silence bit is
// cleared before the pull; output is zeroed when the graph flags silence or fails;
// data is copied back when a unit handed out pointers of its own; device channels
// beyond the graph's are zeroed.
//
// The voice-processing flavour runs the microphone through VNVoiceProcessor before
// the ring: gain control when AGC is on, echo cancellation against what the device
// plays and noise suppression when voice processing is not bypassed. It processes one
// voice, the microphone's first channel, and hands it on every channel: the device is
// opened for a stereo microphone whatever the graphs record, and a mono take must
// sound (and land) as it would from a mono device. The processed
// input comes `voiceProcessingDelay` later, which recordings allow for. The processor
// is prepared where the device opens, and the device opens again when a switch changes.
//
// A lost device (the server stopped, the card went away) is closed and reported on the
// main thread through kVNInputOutputAudioUnitDeviceLostNotification; the next
// `openDevice` opens one again. The render thread never waits for it. A device that
// cannot be opened again with what a new graph asks for gives way to the one that ran,
// opened again as it was and playing what it played; when even that fails, nothing
// plays and the device is reported lost.
//
// A device cycle stuck for 2 s (a unit that blocks) makes `waitForHandOver` give up:
// what was handed over before may still be rendered when the cycle comes back, so it
// stays running and whole until `handedOver` says the device has left it.
//
// Threads: control calls on the main thread; `readInput` and the device cycle on the
// device's real-time thread, which allocates nothing, takes no lock and frees nothing
// (graphs handed back are let go on the main thread).

#include "AudioDevice.h"
#include "AudioRing.h"
#include "JackOutput.h"
#include "SnapshotPublisher.h"
#include "VNAudioUnit.h"
#include "VNBufferListStorage.h"
#include "VNSampleFormat.h"
#include "VNVoiceProcessor.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Posted on the main thread with the shared unit as object and user info
// {"Reason": text} when the open device is lost.
inline constexpr const char* kVNInputOutputAudioUnitDeviceLostNotification
    = "VNInputOutputAudioUnitDeviceLostNotification";

// The I/O flavours, chosen at each opening of the device.
constexpr uint32_t kVNRemoteIOSubtype = fourCharCode("rioc");
constexpr uint32_t kVNVoiceProcessingIOSubtype = fourCharCode("vpio");

class VNConverterAudioUnit;

class VNInputOutputAudioUnit {
public:
    // Created on first use, never released.
    static const std::shared_ptr<VNInputOutputAudioUnit>& sharedInstance();
    // Registers the device units ("VNOutputAudioUnit", "VNInputAudioUnit") by name.
    static void registerUnitClasses();
    // The plain unit unless the microphone opened and AGC is on or bypass is off.
    static uint32_t subtypeFor(bool input, bool AGCEnabled, bool bypassesVoiceProcessing);

    VNInputOutputAudioUnit();
    ~VNInputOutputAudioUnit();
    VNInputOutputAudioUnit(const VNInputOutputAudioUnit&) = delete;
    VNInputOutputAudioUnit& operator=(const VNInputOutputAudioUnit&) = delete;

    // The device ---------------------------------------------------------------------
    // Main thread. Makes sure a device runs for graphs at `sampleRate`: keeps the one
    // that runs when it was opened for the same rate, buffer duration and options;
    // otherwise opens one (closing the other) with the preferred buffer duration and
    // starts it, playing silence until a graph is handed over. False, with the reason,
    // when no device opens for it: the device that ran then runs again as it was, with
    // the graph it played, or is reported lost (asynchronously) when it cannot.
    bool openDevice(double sampleRate, Error* error = nullptr);
    // Main thread. Stops and closes the device, and our published client with it; the
    // graph it played is let go.
    void closeDevice();
    // How many times a device was opened since the process started.
    uint64_t deviceOpenings() const { return m_openings; }

    // Hand-over ------------------------------------------------------------------------
    // Main thread. From its next cycle on the device plays `graph` (initialised and
    // started; a converter to the device's rate goes in front of one at another rate)
    // in place of what it played; null plays silence. False, changing nothing, while
    // no device is open or the converter cannot be made.
    bool play(const std::shared_ptr<VNAudioUnit>& graph);
    // Main thread. Whether `graph` is what the device was handed last.
    bool plays(const VNAudioUnit* graph) const;
    // Main thread. Whether no device cycle renders a graph handed over before the last
    // `play`, asked without waiting.
    bool handedOver();
    // Main thread. Returns true once `handedOver` (one cycle of a running device at most;
    // at once without one); false when a cycle did not come back for 2 s: the graphs
    // handed over before may still be rendered and must be neither stopped nor freed.
    bool waitForHandOver();
    // Any thread: which hand-over the device's latest cycle played (they count from 1
    // for the life of the process); 0 for silence. Lines up, in tests, what the device
    // played with what was handed to it.
    uint64_t renderedHandOver() const { return m_renderedHandOver.load(std::memory_order_acquire); }
    // Main thread: the number of the latest hand-over (0 before the first).
    uint64_t latestHandOver() const { return m_handOvers; }

    // Render thread, while a graph renders: `frames` of the captured input as float
    // into `count` buffers for the input unit `reader` (a mono device feeds every
    // buffer, a narrower request takes the first channels). The first reader after a
    // hand-over owns the input until the next one; any other gets silence. Answers the
    // captured channels, 0 when silence was written (no input, or not the owner).
    uint32_t readInput(const void* reader, float* const* buffers, uint32_t count, uint64_t frames) noexcept;

    // Publishing: the final mix offered to other programs on JACK ports while a device
    // plays it. A device that is a JACK client itself already offers it on its own output
    // ports. Any other device has it carried by a client of ours, "Vornak-Tessaro2" with
    // ports "out_1" and "out_2", converted to the server's rate when the device runs at
    // another, registered only while publishing is on and such a device is open: a
    // client that carries nothing still costs the server a wait on its thread every
    // cycle. One that cannot carry the mix is not registered, and the log says why.
    // Main thread. `publish` switches it on and answers YES when the mix is, or will be
    // once a device opens, on JACK ports; NO when no JACK server runs. Publishing again
    // while on answers as the first time did.
    bool publish();
    // Main thread: switches publishing off; our client, if registered, goes.
    void unpublish();
    const JackOutput& publishedOutput() const { return m_published; }

    // 0.0 while no device is open; each new device starts at 1.0.
    float outputVolume() const;
    void setOutputVolume(float volume);
    bool bypassesVoiceProcessing() const { return m_bypassesVoiceProcessing; }
    void setBypassesVoiceProcessing(bool bypass) { m_bypassesVoiceProcessing = bypass; }
    bool AGCEnabled() const { return m_AGCEnabled; }
    void setAGCEnabled(bool enabled) { m_AGCEnabled = enabled; }
    bool outputMuted() const { return m_outputMuted.load(std::memory_order_relaxed); }
    void setOutputMuted(bool muted) { m_outputMuted.store(muted, std::memory_order_relaxed); }

    // What the last opening chose and the device granted.
    uint32_t subtype() const { return m_subtype; }
    bool isDeviceOpen() const { return m_open; }
    const AudioDevice& device() const { return m_device; }
    // The rate the open device runs at; 0 while none is open.
    double sampleRate() const { return m_open ? m_sampleRate : 0.0; }
    bool isDuplex() const { return m_open && m_device.inputChannels() > 0; }
    // The device open now opened without the microphone: playback goes on, and what a
    // recording would capture is silence. The error says why; it stays until a device
    // opens the microphone.
    bool inputUnavailable() const { return !m_inputError.description.empty(); }
    const Error& inputError() const { return m_inputError; }
    // Frames of silence put ahead of the microphone for the graph handed over last:
    // the delay of the rate converters on its two sides, in device frames (0 for a
    // graph at the device's rate).
    uint64_t inputCushionFrames() const { return m_inputCushion.load(std::memory_order_relaxed); }
    // How much later than the device captured it the graph handed over last records
    // the microphone, in seconds (0 while no device is open).
    double converterDelay() const;
    // How much later than captured the voice processing hands the microphone on, in
    // seconds; 0 without it.
    double voiceProcessingDelay() const;
    const VNVoiceProcessor& voiceProcessor() const { return m_voice; }
    // The device's own estimate of its round trip (output plus input), in seconds;
    // 0 while no device is open or when the backend gives none.
    double deviceLatency() const;
    // Counts since the last hand-over: the most frames the reader took beyond what was
    // captured; microphone frames that were missing (zero-filled) or dropped because
    // nobody took them.
    int64_t inputLeadFrames() const { return m_inputLead.load(std::memory_order_relaxed); }
    uint64_t inputUnderrunFrames() const { return m_inputUnderruns.load(std::memory_order_relaxed); }
    uint64_t inputOverflowFrames() const { return m_inputOverflows.load(std::memory_order_relaxed); }

private:
    // What the device plays: one graph handed over, as the render thread pulls it.
    struct Slot;
    // What a device is opened with: it is opened again when any of it changes.
    struct Opening {
        AudioDeviceOptions options;
        double rate = 0; // the rate graphs asked for
        double bufferDuration = 0;
        bool AGCEnabled = false;
        bool bypassesVoiceProcessing = true;
        bool operator==(const Opening&) const = default;
    };

    static void deviceCycle(void* context, const AudioDeviceCycle& cycle);
    void renderOutput(const AudioDeviceCycle& cycle, const Slot* slot) noexcept;
    void restartInput(uint64_t cushion, uint32_t cycleFrames) noexcept;
    // Opens and starts a device with `opening` on a closed unit.
    bool open(const Opening& opening, Error* error);
    // Stops and closes the device only: opening another keeps our published client.
    void shutDevice();
    // Once the shared unit has opened a device: its JACK clients are closed when the
    // process exits.
    void closeWhenTheProcessEnds();
    // Registers or lets go of our published client for the device open now.
    void followDeviceWithPublishing();
    bool openPublished();
    void deviceWasLost(uint64_t generation, const Error& error);
    void postDeviceLost(const Error& error);
    // Publishes `slot` and lets go of what was published before.
    void publish(std::unique_ptr<const Slot> slot);

    AudioDevice m_device;
    bool m_open = false;
    Error m_inputError;
    Opening m_opened; // what the open device, or the last one, was opened with
    uint64_t m_openings = 0;
    // Voice processing waits to be asked for, also where no audio session object set
    // the switches (it sets them so at creation anyway).
    bool m_bypassesVoiceProcessing = true;
    bool m_AGCEnabled = false;
    std::atomic<bool> m_outputMuted { false };
    std::atomic<float> m_outputVolume { 1.0f };
    uint32_t m_subtype = kVNRemoteIOSubtype;
    uint64_t m_generation = 0; // one per opened device, to drop stale loss reports
    double m_sampleRate = 0;

    SnapshotPublisher<Slot> m_slots;
    const VNAudioUnit* m_played = nullptr; // what was handed over last (main thread)
    uint64_t m_handOvers = 0; // main thread

    // Input side: the device thread's, but for the allocation at opening.
    AudioRing m_inputRing;
    VNBufferListStorage m_inputFloat; // one slice of the device's input channels, popped
    VNVoiceProcessor m_voice; // prepared while the voice-processing flavour is open
    std::atomic<uint64_t> m_renderedHandOver { 0 }; // written by the device thread only
    const void* m_inputReader = nullptr;
    uint64_t m_pushedFrames = 0;
    uint64_t m_poppedFrames = 0;
    uint64_t m_pendingSilence = 0;
    std::atomic<uint64_t> m_inputCushion { 0 };
    std::atomic<int64_t> m_inputLead { 0 };
    std::atomic<uint64_t> m_inputUnderruns { 0 };
    std::atomic<uint64_t> m_inputOverflows { 0 };

    JackOutput m_published;
    bool m_publishing = false;
};
