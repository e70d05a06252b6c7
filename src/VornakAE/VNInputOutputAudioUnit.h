#pragma once

// The one unit that reaches the sound device. Its provider is the audio to play
// (the output unit or the converter in front of it); its client is the unit that
// takes the microphone (the input unit or its converter). Each device cycle pulls
// the provider, and with it the whole live graph, which pulls the microphone back
// through `render` within the same cycle.
//
// The device is opened by `initialize` (duplex when a client is attached, output
// only otherwise; the buffer length from the audio session's preferred duration;
// the rate of the provider's format) and closed by `uninitialize`, so every live
// graph gets a freshly opened device and the switches take effect there.
//
// The device cycle enforces the render contract for the graph: the silence bit is
// cleared before the pull; output is zeroed when the graph flags silence or fails;
// data is copied back when a unit handed out pointers of its own; device channels
// beyond the graph's are zeroed. The captured input waits in a small ring that
// `render` empties frame for frame, so the microphone is neither repeated nor cut,
// also when a rate converter pulls it in blocks of its own.
//
// The voice-processing flavour runs the microphone through VNVoiceProcessor before
// the ring: gain control when AGC is on, echo cancellation against what the device
// plays and noise suppression when voice processing is not bypassed. The processed
// input comes `voiceProcessingDelay` later, which recordings allow for.
//
// A lost device (the server stopped, the card went away) is reported on the main
// thread through the notification kVNInputOutputAudioUnitDeviceLostNotification;
// the render thread never waits for it.
//
// Threads: control calls on the main thread while no graph renders; `render` and
// the device cycle on the device's real-time thread.

#include "AudioDevice.h"
#include "AudioRing.h"
#include "JackOutput.h"
#include "VNAudioUnit.h"
#include "VNBufferListStorage.h"
#include "VNSampleFormat.h"
#include "VNVoiceProcessor.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Posted on the main thread with the shared unit as object and user info
// {"Reason": text} when the open device is lost.
inline constexpr const char* kVNInputOutputAudioUnitDeviceLostNotification =
    "VNInputOutputAudioUnitDeviceLostNotification";

// The I/O flavours, chosen at each initialisation.
constexpr uint32_t kVNRemoteIOSubtype = fourCharCode("rioc");
constexpr uint32_t kVNVoiceProcessingIOSubtype = fourCharCode("vpio");

class VNInputAudioUnit;
class VNOutputAudioUnit;

class VNInputOutputAudioUnit : public VNAudioUnit {
public:
    // Created on first use, never released.
    static const std::shared_ptr<VNInputOutputAudioUnit>& sharedInstance();
    // Registers the device units ("VNOutputAudioUnit", "VNInputAudioUnit") by name.
    static void registerUnitClasses();
    // The plain unit unless both sides are attached and AGC is on or bypass is off.
    static uint32_t subtypeFor(bool hasProvider, bool hasClient, bool AGCEnabled, bool bypassesVoiceProcessing);

    // Output side: `unit` becomes the provider; refused when another one is attached.
    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    void detach(VNAudioUnit* unit) override;
    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    // Render thread: the captured input, in this unit's output format.
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
                    uint32_t* flags) noexcept override;
    const std::shared_ptr<VNAudioUnit>& provider() const override { return _provider; }
    VNAudioUnit* client() const override { return _client; }
    void setClient(VNAudioUnit* client) override { _client = client; }
    // Always NO: clients initialise and start this unit whenever they do themselves.
    bool initialized() const override { return false; }
    bool running() const override { return false; }

    // Offers the final mix as the JACK client "Vornak-Tessaro2" with two output
    // ports; NO when no JACK server runs. Independent of the graph: it survives
    // rebuilds, and publishing again while published answers YES.
    bool publish();
    // Main thread, for tests and shutdown.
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

    // What the last initialisation chose and the device granted.
    uint32_t subtype() const { return m_subtype; }
    bool isDeviceOpen() const { return m_initialized; }
    const AudioDevice& device() const { return m_device; }
    bool isDuplex() const { return m_initialized && m_device.inputChannels() > 0; }
    // The last initialisation wanted the microphone (a client was attached) and the
    // device opened without it: playback goes on, and what a recording would capture
    // is silence. The error says why; it stays until the next initialisation opens a
    // device.
    bool inputUnavailable() const { return !m_inputError.description.empty(); }
    const Error& inputError() const { return m_inputError; }
    // Frames of silence put ahead of the microphone when a converter pulls it:
    // its delay in device frames.
    uint64_t inputCushionFrames() const { return m_inputCushion.load(std::memory_order_relaxed); }
    // How much later than the device captured it the graph records the microphone,
    // in seconds, while a device is open (0 otherwise): what the rate converters on
    // either side add. The resamplers themselves are time-aligned; what remains is
    // the cushion the graph runs ahead of the device by.
    double converterDelay() const;
    // How much later than captured the voice processing hands the microphone on, in
    // seconds; 0 without it.
    double voiceProcessingDelay() const;
    const VNVoiceProcessor& voiceProcessor() const { return m_voice; }
    // The device's own estimate of its round trip (output plus input), in seconds;
    // 0 while no device is open or when the backend gives none.
    double deviceLatency() const;
    // Counts since start: microphone frames that were missing (zero-filled) or
    // dropped because nobody took them.
    // The most frames the client took beyond what was captured, since start.
    int64_t inputLeadFrames() const { return m_inputLead.load(std::memory_order_relaxed); }
    uint64_t inputUnderrunFrames() const { return m_inputUnderruns.load(std::memory_order_relaxed); }
    uint64_t inputOverflowFrames() const { return m_inputOverflows.load(std::memory_order_relaxed); }

    VNInputOutputAudioUnit();
    ~VNInputOutputAudioUnit() override;

protected:
    std::shared_ptr<VNAudioUnit> handleAttach(VNAudioUnit* attacher) override;
    void handleDetach(VNAudioUnit* detacher) override;

private:
    friend class VNInputAudioUnit;
    friend class VNOutputAudioUnit;

    static void deviceCycle(void* context, const AudioDeviceCycle& cycle);
    void renderOutput(const AudioDeviceCycle& cycle) noexcept;
    void deviceWasLost(uint64_t generation, const Error& error);
    bool startDevice();

    AudioDevice m_device;
    bool m_initialized = false; // a device is open
    Error m_inputError;
    std::shared_ptr<VNAudioUnit> _provider;
    VNAudioUnit* _client = nullptr;
    // Voice processing waits to be asked for, also where no audio session object set
    // the switches (it sets them so at creation anyway).
    bool m_bypassesVoiceProcessing = true;
    bool m_AGCEnabled = false;
    std::atomic<bool> m_outputMuted { false };
    std::atomic<float> m_outputVolume { 1.0f };
    uint32_t m_subtype = kVNRemoteIOSubtype;
    // Set by the output unit while it starts the graph: the device starts after.
    bool m_deferStart = false;
    uint64_t m_generation = 0; // one per opened device, to drop stale loss reports

    // Output side, fixed at initialisation.
    StreamDescription m_providerFormat {};
    VNSampleKind m_providerKind = VNSampleKind::Unsupported;
    bool m_providerDirect = false;     // float, non-interleaved: rendered into the device's memory
    VNBufferListStorage m_providerScratch; // the provider's format, or its channels beyond the device's
    double m_sampleRate = 0;

    // Input side.
    StreamDescription m_clientFormat {};
    VNSampleKind m_clientKind = VNSampleKind::Unsupported;
    AudioRing m_inputRing;
    VNBufferListStorage m_inputFloat;  // one slice of the device's input channels, popped
    VNBufferListStorage m_inputOwned;  // the client's format, for callers that pass no memory
    VNVoiceProcessor m_voice;          // prepared while the voice-processing flavour is open
    // Told by the device units when they put a rate converter on either side.
    bool m_clientConverts = false;
    bool m_providerConverts = false;
    std::atomic<uint64_t> m_inputCushion { 0 };
    // Render thread.
    uint64_t m_pushedFrames = 0;
    uint64_t m_poppedFrames = 0;
    uint64_t m_pendingSilence = 0;
    std::atomic<int64_t> m_inputLead { 0 };
    std::atomic<uint64_t> m_inputUnderruns { 0 };
    std::atomic<uint64_t> m_inputOverflows { 0 };

    JackOutput m_published;
};
