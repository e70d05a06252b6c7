#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Voice processing of the microphone: automatic gain control, cancellation of the echo
// of what the application plays, and noise suppression, by WebRTC's audio processing
// library.
//
// The library works in 10 ms chunks and takes a lock (and now and then memory) in
// every process call, so on a device's real-time thread it never runs there: the
// device cycle hands the captured input and the played output to a helper thread
// through lock-free rings, and takes the processed input back `latencyFrames` later.
// That delay is fixed for the life of a start: it covers a chunk, two cycles and a
// margin for the helper's wake-ups, plus the library's own delay, measured once per
// setting and rate. Processed input that is not back in time is replaced by silence
// and counted (`lateFrames`); what comes after it keeps its place, so a recording
// never shifts. A device thread that is not real-time (the free-running null device)
// runs the library itself within its cycle, with the same delay.
//
// The first two input channels are processed; further ones are silent. The echo
// reference is the played output mixed to mono.
//
// Threads: prepare, start, stop and release on the control thread while the device
// is stopped; processCapture and addPlayed on the device thread, in this order within
// a cycle; the counters from any thread.

#include "AudioRing.h"
#include "Error.h"
#include "VNBufferListStorage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class VNVoiceProcessor {
public:
    struct Settings {
        bool gainControl = false;
        bool echoCancellation = false;
        bool noiseSuppression = false;
        bool any() const { return gainControl || echoCancellation || noiseSuppression; }
        bool operator==(const Settings&) const = default;
    };
    static constexpr uint32_t kMaximumChannels = 2;

    VNVoiceProcessor();
    ~VNVoiceProcessor();
    VNVoiceProcessor(const VNVoiceProcessor&) = delete;
    VNVoiceProcessor& operator=(const VNVoiceProcessor&) = delete;

    // Control thread. Makes the library's processor for input of `channels` channels at
    // `sampleRate`, cycles of about `cycleFrames` frames and an echo that comes back
    // `echoDelay` seconds after it was played. Settings without any switch prepare
    // nothing and answer true.
    bool prepare(const Settings& settings, double sampleRate, uint32_t channels, uint32_t cycleFrames, double echoDelay,
        Error* error);
    void release();
    bool isPrepared() const { return bool(m_impl); }
    const Settings& settings() const { return m_settings; }

    // Control thread, device stopped: empties every ring, starts the library's state
    // afresh and the helper thread. `stop` ends the helper.
    void start();
    void stop();

    // Device thread: takes this cycle's input (`channels` pointers of `frames` samples)
    // and answers the processed input of `latencyFrames` ago, in memory of the
    // processor's that stays valid until the next call. At most kVNMaximumFramesPerSlice.
    const float* const* processCapture(const float* const* input, uint32_t channels, uint32_t frames) noexcept;
    // Device thread, after processCapture: what this cycle played, the echo reference.
    void addPlayed(const float* const* output, uint32_t channels, uint32_t frames) noexcept;

    // How much later than it was captured the processed input comes out.
    uint64_t latencyFrames() const { return m_latencyFrames; }
    // The library's own share of it.
    uint64_t libraryDelayFrames() const { return m_libraryDelay; }
    // Since start: processed frames that came too late and were replaced by silence.
    uint64_t lateFrames() const { return m_late.load(std::memory_order_relaxed); }

    // The library's delay for `settings` at `sampleRate`, in frames, measured with a
    // sweep through a processor of its own (remembered per setting and rate). Control
    // thread; -1 when the library refuses the format.
    static int64_t measureLibraryDelay(const Settings& settings, double sampleRate);

private:
    struct Impl;

    // Whichever thread processes: every whole chunk both rings hold.
    void drain() noexcept;
    void helperLoop();

    std::unique_ptr<Impl> m_impl;
    Settings m_settings;
    uint32_t m_channels = 0;
    uint32_t m_chunkFrames = 0;
    uint64_t m_latencyFrames = 0;
    uint64_t m_libraryDelay = 0;

    AudioRing m_capture; // device -> processing
    AudioRing m_played; // device -> processing, mono
    AudioRing m_processed; // processing -> device
    VNBufferListStorage m_chunk; // [0, channels) capture chunk, then the played chunk
    VNBufferListStorage m_out; // what processCapture hands back
    VNBufferListStorage m_mono; // what addPlayed mixes down
    float* m_outPointers[AudioBufferList::kMaxBuffers] = {};
    uint32_t m_outChannels = 0;

    std::thread m_helper;
    std::atomic<bool> m_running { false };
    // Set by the device thread's first cycle: the helper processes (the device runs
    // against a clock), or the device thread itself does.
    std::atomic<int> m_mode { 0 };
    // Device thread.
    uint64_t m_silenceAhead = 0; // frames of silence still to hand out before the stream
    uint64_t m_owed = 0; // stream frames padded with silence, to skip when they come
    std::atomic<uint64_t> m_late { 0 };
};
