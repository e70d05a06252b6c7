#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A five-tap echo that outputs only the echoes (the dry signal reaches the mix through
// the track's own path, so the unit serves as a send effect).
//
// Tap j (1..5) sounds when `reflections` >= j: the input delayed by j x spacing, at
// volume gain x feedback^j, panned +pan for odd j and -pan for even j with the
// mixer's pan law (VNMixerAudioUnit::panGains). The feedback is this fixed
// geometric decay; no output is fed back into the line.
//
// Spacing: `setDelay:` d stores 2 x d x (tempo / 120) seconds (2 x d without a
// tempo); at most 2.0 s of it is used. A new delay resets the line: echoes already
// in it are dropped. The reset is a request the render thread carries out at its
// next cycle, so the main thread never waits for the render thread or the reverse.
//
// The line is a true ring of 12 s per channel, sized at `initialize` for the longest
// spacing, so every echo lies exactly j x spacing frames behind its source however
// often the ring wraps. It keeps the provider's channels as float.
//
// Threads: parameter setters and getters on the main thread at any time (atomics);
// life cycle on the control thread; render on the render thread.

#include "VNEffectAudioUnit.h"

#include <atomic>
#include <cstdint>

class VNDelayAudioUnit : public VNEffectAudioUnit {
public:
    static constexpr uint32_t kTapCount = 5;
    // The longest spacing used, seconds.
    static constexpr double kMaximumSpacing = 2.0;

    enum Parameter : uint32_t {
        kDelayParameter = 0, // 0.1..1: delay 2 x v seconds
        kReflectionsParameter = 1, // 0.2..1: 5 x v taps, truncated
        kGainParameter = 2, // 0..1
        kPanParameter = 3, // 0..1
        kFeedbackParameter = 4, // 0..1
    };

    // Defaults: delay 1.0 s, one reflection, gain 1.0, pan 0.4, feedback 0.3, no tempo.
    VNDelayAudioUnit();
    ~VNDelayAudioUnit() override;

    // Resets the line.
    bool start() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // The value is clamped to the parameter's range first, NaN becoming its lower bound.
    bool setParameter(uint32_t index, float value) override;
    float parameterValue(uint32_t index) const override;
    std::string name() const override { return "Delay"; }
    // Sets every parameter to its default, in index order.
    void setDefaultParameter();

    // Seconds. Stores the spacing for the current tempo and resets the line. A value
    // that is not finite counts as the default 1.0 s, a negative one as 0.
    void setDelay(double seconds);
    // The delay the stored spacing means at the current tempo.
    double delay() const;
    // Beats per minute, 0 for none. Only stored: the spacing moves at the next setDelay.
    // A tempo that is not finite or is negative is ignored.
    void setTempo(float tempo);
    float tempo() const { return m_tempo.load(std::memory_order_relaxed); }
    // Each clamped to 0..1; NaN gives the default.
    void setFeedback(float feedback);
    float feedback() const { return m_feedback.load(std::memory_order_relaxed); }
    void setPan(float pan);
    float pan() const { return m_pan.load(std::memory_order_relaxed); }
    void setGain(float gain);
    float gain() const { return m_gain.load(std::memory_order_relaxed); }
    // Clamped to 1..5.
    void setReflections(uint32_t reflections);
    uint32_t reflections() const { return m_reflections.load(std::memory_order_relaxed); }

    // The spacing as stored (seconds, before the 2.0 s cap).
    double storedSpacing() const { return m_delay.load(std::memory_order_relaxed); }

    // "Feedback", "Pan", "Gain" and "Delay" (the normalised delay), then the base's.
    // Reflections and tempo are not archived.
    void encode(Value::Dictionary& archive) const override;

protected:
    std::shared_ptr<VNEffectAudioUnit> makeFresh() const override;
    bool prepareRender() override;
    void releaseRender() override;
    void decode(const Value::Dictionary& archive) override;

private:
    void mixTaps(uint64_t frames) noexcept;

    std::atomic<double> m_delay { 0.0 }; // spacing as stored, seconds
    std::atomic<float> m_tempo { 0.0f };
    std::atomic<float> m_feedback { 0.3f };
    std::atomic<float> m_pan { 0.4f };
    std::atomic<float> m_gain { 1.0f };
    std::atomic<uint32_t> m_reflections { 1 };
    std::atomic<uint32_t> m_resetRequests { 0 };

    // Sized at initialize; render thread after.
    VNBufferListStorage m_delayBufferList; // one float ring per provider channel
    uint64_t m_lineFrames = 0;
    uint64_t m_writePointer = 0; // ring frame where the next block goes
    uint64_t m_framesSinceReset = 0; // how far back the ring holds audio written since the reset
    uint32_t m_resetsSeen = 0;
    double m_sampleRate = 0;
    float m_tapGains[kTapCount][AudioBufferList::kMaxBuffers] {}; // gains of the last cycle
    bool m_tapGainsSet = false;
};
