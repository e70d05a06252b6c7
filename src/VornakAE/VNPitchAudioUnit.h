#pragma once

// Pitch shift at constant speed through Rubber Band in real-time mode: the output
// has the input's length and timing, its pitch moved by `pitch` cents
// (clamped to -2400..2400).
//
// The stretcher is made, told the largest block, warmed up across the pitch range
// and primed in `initialize` and `start`: its start pad of silence goes in and the
// output it delays by is dropped before the first rendered frame, so the output
// lines up with the input. A pitch change is handed to the stretcher on the render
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
    // Makes, warms up and primes the stretcher.
    bool prepareRender() override;
    void releaseRender() override;

private:
    void prime();

    std::unique_ptr<RubberBand::RubberBandStretcher> _pitchUnit;
    std::atomic<int32_t> m_pitch { 0 };

    // Render thread after initialize.
    VNBufferListStorage m_shifted; // one buffer per provider channel
    int32_t m_pitchInUse = 0;
    uint64_t m_framesToDrop = 0; // the stretcher's start delay still to come
    bool m_shifting = false; // the last render went through the stretcher
    bool m_stale = false;    // it holds an earlier stretch: prime before shifting again
};
