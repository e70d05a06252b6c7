/*
 * Implements a multi-tap echo. Each render writes the input block into a per-channel ring buffer,
 * then mixes up to kTapCount taps read back at whole multiples of one spacing. Each tap's level is
 * the previous one times feedback, and taps alternate pan sides. Parameters arrive as normalised
 * values, are mapped to seconds, counts and levels, and are kept in atomics that the render thread
 * reads. setDelay bumps a reset counter so the render thread forgets the ring's older contents.
 * prepareRender must size the ring from the provider's sample rate before any render.
 */
#include "VNDelayAudioUnit.h"

#include "VNMixerAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kDefaultDelay = 1.0;
constexpr float kDefaultFeedback = 0.3f;
constexpr float kDefaultPan = 0.4f;
constexpr float kDefaultGain = 1.0f;

float clampUnit(float value, float fallback) { return std::isnan(value) ? fallback : std::clamp(value, 0.0f, 1.0f); }

// The normalised value clamped to [low, 1], NaN becoming `low`.
float clampParameter(float value, float low) { return std::isnan(value) ? low : std::clamp(value, low, 1.0f); }

// out[i] += in[i] * gain, the gain moving from `from` (at block frame 0) to `to`
// (at block frame `blockFrames`); `first` is the block frame of in[0].
void addRamped(float* __restrict out, const float* __restrict in, uint64_t count, uint64_t first, uint64_t blockFrames,
    float from, float to)
{
    if (from == to) {
        for (uint64_t i = 0; i < count; ++i)
            out[i] += in[i] * from;
        return;
    }
    // The gain is linear over the whole block: going from 0 to 1 over 256 frames, block frame 128
    // is scaled by 0.5.
    const float step = (to - from) / float(blockFrames);
    for (uint64_t i = 0; i < count; ++i)
        out[i] += in[i] * (from + step * float(first + i));
}

} // namespace

VNDelayAudioUnit::VNDelayAudioUnit() { setDefaultParameter(); }

VNDelayAudioUnit::~VNDelayAudioUnit()
{
    if (initialized())
        uninitialize();
}

std::shared_ptr<VNEffectAudioUnit> VNDelayAudioUnit::makeFresh() const { return std::make_shared<VNDelayAudioUnit>(); }

// ---- Parameters ----------------------------------------------------------------------

void VNDelayAudioUnit::setDefaultParameter()
{
    // Normalised 0.5 becomes a 1 second delay, and 0.25 becomes uint32_t(1.25), which is 1
    // reflection.
    setParameter(kDelayParameter, 0.5f);
    setParameter(kReflectionsParameter, 0.25f);
    setParameter(kGainParameter, 1.0f);
    setParameter(kPanParameter, 0.4f);
    setParameter(kFeedbackParameter, 0.3f);
}

bool VNDelayAudioUnit::setParameter(uint32_t index, float value)
{
    switch (index) {
    case kDelayParameter:
        // Normalised values in [0.1, 1] map to 0.2 to 2 seconds.
        setDelay(2.0 * double(clampParameter(value, 0.1f)));
        return true;
    case kReflectionsParameter:
        // Maps to 1 to 5 by truncation, so 0.5 gives 2 and 1.0 gives 5.
        setReflections(uint32_t(5.0f * clampParameter(value, 0.2f)));
        return true;
    case kGainParameter:
        setGain(clampParameter(value, 0.0f));
        return true;
    case kPanParameter:
        setPan(clampParameter(value, 0.0f));
        return true;
    case kFeedbackParameter:
        setFeedback(clampParameter(value, 0.0f));
        return true;
    default:
        return VNEffectAudioUnit::setParameter(index, value);
    }
}

float VNDelayAudioUnit::parameterValue(uint32_t index) const
{
    switch (index) {
    case kDelayParameter:
        // Inverts the mappings above, so 3 reflections read back as 0.6.
        return float(delay() / 2.0);
    case kReflectionsParameter:
        return float(reflections()) / 5.0f;
    case kGainParameter:
        return gain();
    case kPanParameter:
        return pan();
    case kFeedbackParameter:
        return feedback();
    default:
        return VNEffectAudioUnit::parameterValue(index);
    }
}

void VNDelayAudioUnit::setDelay(double seconds)
{
    // A session file is outside input: a spacing that is not finite or is negative
    // would put the taps outside the line.
    if (!std::isfinite(seconds))
        seconds = kDefaultDelay;
    seconds = std::max(seconds, 0.0);
    const float tempo = this->tempo();
    // Stores 2 x seconds x tempo / 120; 1 second at tempo 60 stores 1.0. A tempo of 0 skips the
    // scaling. delay() reads the stored value back through the current tempo.
    const double spacing = tempo != 0.0f ? 2.0 * seconds * double(tempo / 120.0f) : 2.0 * seconds;
    m_delay.store(spacing, std::memory_order_relaxed);
    // The release increment pairs with the render thread's acquire load, which then drops ring
    // history.
    m_resetRequests.fetch_add(1, std::memory_order_release);
}

double VNDelayAudioUnit::delay() const
{
    const float tempo = this->tempo();
    const double spacing = m_delay.load(std::memory_order_relaxed);
    return (tempo != 0.0f ? spacing * double(120.0f / tempo) : spacing) / 2.0;
}

void VNDelayAudioUnit::setTempo(float tempo)
{
    // NaN, infinite and negative tempos are ignored; 0 is kept and means no tempo scaling.
    if (std::isfinite(tempo) && tempo >= 0.0f)
        m_tempo.store(tempo, std::memory_order_relaxed);
}

void VNDelayAudioUnit::setFeedback(float feedback)
{
    m_feedback.store(clampUnit(feedback, kDefaultFeedback), std::memory_order_relaxed);
}

void VNDelayAudioUnit::setPan(float pan) { m_pan.store(clampUnit(pan, kDefaultPan), std::memory_order_relaxed); }

void VNDelayAudioUnit::setGain(float gain) { m_gain.store(clampUnit(gain, kDefaultGain), std::memory_order_relaxed); }

void VNDelayAudioUnit::setReflections(uint32_t reflections)
{
    // Reflections are kept between 1 and kTapCount.
    m_reflections.store(std::clamp<uint32_t>(reflections, 1, kTapCount), std::memory_order_relaxed);
}

// ---- Archiving -----------------------------------------------------------------------

void VNDelayAudioUnit::encode(Value::Dictionary& archive) const
{
    archive["Feedback"] = double(feedback());
    archive["Pan"] = double(pan());
    archive["Gain"] = double(gain());
    archive["Delay"] = double(parameterValue(kDelayParameter));
    VNEffectAudioUnit::encode(archive);
}

void VNDelayAudioUnit::decode(const Value::Dictionary& archive)
{
    // The base decodes first; a missing key keeps the current value. Every value found goes
    // through setParameter, so it is clamped like a live change.
    VNEffectAudioUnit::decode(archive);
    const std::pair<const char*, uint32_t> keys[] = {
        { "Feedback", kFeedbackParameter },
        { "Pan", kPanParameter },
        { "Delay", kDelayParameter },
        { "Gain", kGainParameter },
    };
    for (const auto& [key, index] : keys)
        if (auto found = archive.find(key); found != archive.end())
            setParameter(index, found->second.floatValue());
}

// ---- Life cycle ------------------------------------------------------------------------

bool VNDelayAudioUnit::prepareRender()
{
    m_sampleRate = m_provider->outputStreamFormat()->sampleRate;
    // The negated comparison rejects NaN as well as zero, negative and rates above 1 MHz.
    if (!(m_sampleRate > 0) || m_sampleRate > 1.0e6)
        return false;
    // Six times the longest spacing, and never less than five spacings and a block.
    const uint64_t longest = uint64_t(kMaximumSpacing * m_sampleRate);
    // The deepest read is kTapCount spacings back, and one block is written ahead of it. With at
    // least that many frames, no tap reads a frame the current block has overwritten.
    m_lineFrames = std::max(longest * 6, longest * kTapCount + kVNMaximumFramesPerSlice);
    if (!m_delayBufferList.allocate(inputChannels(), m_lineFrames * sizeof(float)))
        return false;
    m_writePointer = 0;
    m_framesSinceReset = 0;
    // Taking the current reset count keeps a setDelay made before preparing from resetting the
    // first render again.
    m_resetsSeen = m_resetRequests.load(std::memory_order_acquire);
    m_tapGainsSet = false;
    return true;
}

void VNDelayAudioUnit::releaseRender()
{
    m_delayBufferList.release();
    m_lineFrames = 0;
}

bool VNDelayAudioUnit::start()
{
    if (!VNEffectAudioUnit::start())
        return false;
    // After a start, taps read nothing written before it, and gains snap to their targets on the
    // first block.
    m_framesSinceReset = 0;
    m_tapGainsSet = false;
    return true;
}

// ---- Rendering ---------------------------------------------------------------------------

VNStatus VNDelayAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    VNStatus status;
    if (renderHandled(ioData, frames, timestamp, flags, &status))
        return status;
    VNDenormalScope denormals;

    const uint32_t resets = m_resetRequests.load(std::memory_order_acquire);
    if (resets != m_resetsSeen) {
        m_resetsSeen = resets;
        m_framesSinceReset = 0; // what the ring holds from before is never read again
    }

    // The block into the ring, at the write position, across the end where it must.
    pullFloatInput(frames, timestamp, *flags);
    // With a 1000-frame line, write position 990 and 32 frames, 10 go at the end and 22 wrap to
    // the start.
    const uint64_t first = std::min(frames, m_lineFrames - m_writePointer);
    for (uint32_t c = 0; c < inputChannels(); ++c) {
        std::memcpy(m_delayBufferList.floats(c) + m_writePointer, floatInput(c), first * sizeof(float));
        std::memcpy(m_delayBufferList.floats(c), floatInput(c) + first, (frames - first) * sizeof(float));
    }

    mixTaps(frames);

    // The write position advances only after mixTaps, which measures every tap back from where
    // this block starts.
    m_writePointer = (m_writePointer + frames) % m_lineFrames;
    // Capped at the line length, because nothing older survives in the ring.
    m_framesSinceReset = std::min(m_framesSinceReset + frames, m_lineFrames);
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return writeFloatOutput(ioData, frames);
}

void VNDelayAudioUnit::mixTaps(uint64_t frames) noexcept
{
    const uint32_t outputs = outputChannels();
    const uint32_t inputs = inputChannels();
    for (uint32_t c = 0; c < outputs; ++c)
        std::memset(floatOutput(c), 0, frames * sizeof(float));

    const double spacingSeconds = std::clamp(m_delay.load(std::memory_order_relaxed), 0.0, kMaximumSpacing);
    // Clamping keeps every tap inside the ring sized in prepareRender.
    const uint64_t spacing = uint64_t(spacingSeconds * m_sampleRate);
    const uint32_t sounding = reflections();
    const float gain = this->gain(), feedback = this->feedback(), pan = this->pan();

    float level = gain;
    for (uint32_t tap = 1; tap <= kTapCount; ++tap) {
        // Tap n sounds at gain x feedback^n: gain 1 and feedback 0.3 give 0.3, then 0.09.
        level *= feedback;
        float target[AudioBufferList::kMaxBuffers];
        if (outputs == 1) {
            // A mono output sums every input channel, so each is scaled by 1 / inputs.
            target[0] = level / float(inputs);
        } else {
            float left, right;
            // Odd taps take pan and even taps take -pan. Channels past the second get the unpanned
            // level.
            VNMixerAudioUnit::panGains(tap % 2 ? pan : -pan, inputs, left, right);
            target[0] = level * left;
            target[1] = level * right;
            for (uint32_t c = 2; c < outputs; ++c)
                target[c] = level;
        }
        float* current = m_tapGains[tap - 1];
        // On the first block after prepare or start, each ramp begins at its target instead of at
        // stale gains.
        if (!m_tapGainsSet)
            std::copy(target, target + outputs, current);
        // A tap beyond the reflection count has its gain held at 0, so it fades in when it
        // returns.
        if (tap > sounding) {
            // A silent tap picks up again from nothing when it comes back.
            std::fill(current, current + outputs, 0.0f);
            continue;
        }

        // Block frame i echoes the frame written tap x spacing frames before it; what
        // lies before the last reset is not there.
        const uint64_t back = spacing * tap;
        // The tap reaches spacing x tap frames back, and the block just written counts as
        // available. If nothing that old exists yet, the gain jumps to its target and nothing is
        // mixed.
        const uint64_t available = m_framesSinceReset + frames; // this block included
        if (back >= available) {
            std::copy(target, target + outputs, current);
            continue;
        }
        // Leading frames whose source lies before the reset are skipped. With 100 frames since
        // reset and a reach of 150, the first 50 are skipped, and frame 50 reads the oldest frame
        // kept.
        const uint64_t skip = back > m_framesSinceReset ? back - m_framesSinceReset : 0;
        // Adding the line length before subtracting keeps the unsigned position from going below
        // zero.
        const uint64_t begin = (m_writePointer + m_lineFrames - back % m_lineFrames + skip) % m_lineFrames;
        const uint64_t count = frames - skip;
        // The head runs to the ring's end; the second addRamped call reads the wrapped rest from
        // the line's start.
        const uint64_t head = std::min(count, m_lineFrames - begin);

        for (uint32_t c = 0; c < outputs; ++c) {
            // Output c reads input min(c, inputs - 1), so a mono input feeds both sides, while a
            // mono output reads every input.
            const uint32_t from = outputs == 1 ? 0 : std::min(c, inputs - 1);
            const uint32_t to = outputs == 1 ? inputs : from + 1;
            for (uint32_t source = from; source < to; ++source) {
                const float* line = m_delayBufferList.floats(source);
                float* out = floatOutput(c) + skip;
                addRamped(out, line + begin, head, skip, frames, current[c], target[c]);
                // The wrapped part continues the ramp from block frame skip + head, so the gain
                // does not jump at the wrap.
                addRamped(out + head, line, count - head, skip + head, frames, current[c], target[c]);
            }
        }
        std::copy(target, target + outputs, current);
    }
    // From now on, each block ramps from the gains the previous block ended on.
    m_tapGainsSet = true;
}
