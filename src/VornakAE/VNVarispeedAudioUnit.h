#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Tape-style speed change: the provider's audio played faster or slower, pitch and
// tempo together, through the SoX resampler in variable-rate mode.
//
// Speed = rate x 2^(cents / 1200), held to 0.25..4: `rate` (clamped to 0.25..4) and
// `cents` (clamped to -2400..2400) are two views of the one playback ratio, and the
// second scales the first. At speed s every output frame consumes s input frames.
//
// The provider is pulled in constant blocks of the first render's size, with a time
// stamp of its own that advances by that size per pull (cleared by `start`). The
// resampler has been warmed up across the whole speed range before a unit renders
// with it, so no request of any size and no speed change makes it allocate while
// rendering; it is offered only the input the requested output needs, so its queues
// never grow. A unit takes a warm one at `initialize` that an earlier unit with as
// many channels let go of (or that `prepareAhead` readied) and flushes it with
// silence, and gives it back at `uninitialize`; only the first is made then. A unit
// initialized at speed 1 does not wait for it: it is lent one as soon as one is warm,
// and should the speed leave 1 before, it plays at speed 1 until then.
//
// At speed 1 the provider renders straight into the caller's buffers, to the bit and
// without delay, so a graph played through an untouched varispeed sounds as one
// without it. Leaving speed 1 starts the resampler from silence (it was flushed with
// silence when speed 1 came back), so no audio of an earlier stretch sounds again.
//
// Parameters: 0 cents (truncated), 1 rate. Every index is accepted; others change
// nothing and read 0.
//
// Threads: parameters on the main thread at any time (atomics, picked up at the
// next cycle); life cycle on the control thread; render on the render thread.

#include "VNEffectAudioUnit.h"

#include <atomic>

struct soxr;

class VNVarispeedAudioUnit : public VNEffectAudioUnit {
public:
    static constexpr float kSlowest = 0.25f;
    static constexpr float kFastest = 4.0f;
    static constexpr int32_t kCentsRange = 2400;

    VNVarispeedAudioUnit();
    ~VNVarispeedAudioUnit() override;

    // Any thread. Warms a resampler for units of `channels` on a thread of its own,
    // unless one is ready, held by a unit or being warmed: the next unit's initialize
    // finds it (waiting for it if it is still warming).
    static void prepareAhead(uint32_t channels);
    // Control thread. Lets go of the warm resamplers no unit holds, so that the next
    // unit warms its own.
    static void letGoOfPreparedResamplers();

    bool start() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    bool setParameter(uint32_t index, float value) override;
    float parameterValue(uint32_t index) const override;
    std::string name() const override { return "Varispeed"; }

    float rate() const { return m_rate.load(std::memory_order_relaxed); }
    // Clamped to 0.25..4; NaN gives 1.
    void setRate(float rate);
    int32_t cents() const { return m_cents.load(std::memory_order_relaxed); }
    void setCents(int32_t cents);
    // Input frames per output frame.
    double speed() const;

protected:
    // Takes a warm resampler and flushes it.
    bool prepareRender() override;
    void releaseRender() override;

private:
    // Render thread: empties the resampler of what it holds by feeding it silence.
    void flush() noexcept;

    soxr* m_varispeedUnit = nullptr; // the render thread's after initialize
    std::atomic<soxr*> m_arrivingResampler { nullptr }; // lent to a unit initialized at speed 1
    bool m_lent = false; // initialize asked for m_arrivingResampler
    uint32_t m_resamplerChannels = 0; // what it was made for
    std::atomic<float> m_rate { 1.0f };
    std::atomic<int32_t> m_cents { 0 };

    // Render thread after initialize.
    VNBufferListStorage m_resampled; // one buffer per provider channel
    uint64_t m_frameSize = 0; // frames per provider pull, set by the first render
    uint64_t m_framesInCache = 0; // pulled frames not yet handed to the resampler
    uint64_t m_cacheOffset = 0; // where they start in the float input
    AudioTimeStamp m_timestamp;
    double m_speedInUse = 0;
    bool m_resampling = false; // the last render went through the resampler
    VNBufferListStorage m_silence; // one zeroed block, what flushing feeds
};
