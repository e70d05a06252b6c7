#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Pitch shift at constant speed through Rubber Band in real-time mode: the output
// has the input's length and timing, its pitch moved by `pitch` cents
// (clamped to -2400..2400).
//
// The stretcher is told the largest block and warmed up across the pitch range before
// a unit renders with it, so no pitch and no request makes it allocate while rendering.
// Making and warming one takes far longer than a press of play may wait, so a unit
// takes a warm one its format's last unit let go of (or the one `prepareAhead` readied)
// at `initialize` and gives it back at `uninitialize`; only the first of a format is
// made then. A unit initialized at pitch 0 does not wait for it: it is lent one as soon
// as one is warm, and should the pitch leave 0 before, it plays at pitch 0 until then.
// It is primed in `initialize` and `start`: its start pad of silence goes
// in and the output it delays by is dropped before the first rendered frame, so the
// output lines up with the input. A pitch change is handed to the stretcher on the render
// thread at the next cycle (it may not change while processing).
//
// At pitch 0 the provider renders straight into the caller's buffers, to the bit and
// without delay, so a graph played through an untouched pitch unit sounds as one
// without it. Leaving pitch 0 again primes the stretcher afresh on the render thread,
// so nothing of an earlier stretch sounds again.
//
// Parameters: 0 pitch in cents (truncated); other indices are refused.
//
// Threads: parameters on the main thread at any time; life cycle on the control
// thread; render on the render thread.

#include "VNEffectAudioUnit.h"

#include <atomic>
#include <memory>

namespace RubberBand {
class RubberBandStretcher;
}

class VNPitchAudioUnit : public VNEffectAudioUnit {
public:
    static constexpr int32_t kCentsRange = 2400;

    VNPitchAudioUnit();
    ~VNPitchAudioUnit() override;

    // Any thread. Warms a stretcher for units of this format on a thread of its own,
    // unless one is ready, held by a unit or being warmed: the next unit's initialize
    // finds it (waiting for it if it is still warming).
    static void prepareAhead(double rate, uint32_t channels);
    // Control thread. Lets go of the warm stretchers no unit holds, so that the next
    // unit warms its own.
    static void letGoOfPreparedStretchers();

    bool start() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    bool setParameter(uint32_t index, float value) override;
    float parameterValue(uint32_t index) const override;
    std::string name() const override { return "Pitch"; }

    int32_t pitch() const { return m_pitch.load(std::memory_order_relaxed); }
    void setPitch(int32_t cents);
    int32_t cents() const { return pitch(); }
    void setCents(int32_t cents) { setPitch(cents); }

protected:
    // Takes a warm stretcher and primes it.
    bool prepareRender() override;
    void releaseRender() override;

private:
    void prime();
    void giveBackStretcher();

    std::unique_ptr<RubberBand::RubberBandStretcher> m_pitchUnit; // the render thread's after initialize
    std::atomic<RubberBand::RubberBandStretcher*> m_arrivingStretcher { nullptr }; // lent at pitch 0
    bool m_lent = false; // initialize asked for m_arrivingStretcher
    size_t m_stretcherRate = 0; // the format it was made for
    uint32_t m_stretcherChannels = 0;
    std::atomic<int32_t> m_pitch { 0 };

    // Render thread after initialize.
    VNBufferListStorage m_shifted; // one buffer per provider channel
    int32_t m_pitchInUse = 0;
    uint64_t m_framesToDrop = 0; // the stretcher's start delay still to come
    bool m_shifting = false; // the last render went through the stretcher
    bool m_stale = false; // it holds an earlier stretch: prime before shifting again
};
