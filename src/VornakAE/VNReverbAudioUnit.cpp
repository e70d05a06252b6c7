/*
 * A reverb effect unit around VNReverbNetwork. Its seven parameters are atomics, and each accepted
 * write bumps a change counter. On the render thread, render compares that counter with the last
 * one it saw and, only when it moved, passes the delay, decay and randomisation values to the
 * network; mix and gain are read on every cycle. prepareRender sizes the network and a stereo wet
 * buffer, and releaseRender frees them. Each cycle pulls float input, runs the network in stereo,
 * then blends dry and wet while ramping mix and gain from the previous cycle's values.
 */
#include "VNReverbAudioUnit.h"

#include "Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Bounds that setParameter enforces, and the value the constructor stores.
struct Range {
    float low, high, initial;
};
// The rows follow parameter indices, and render reads them by those indices: 0 mix through 6
// randomisation.
constexpr Range kRanges[VNReverbAudioUnit::kParameterCount] = {
    { 0, 100, 100 }, // dry/wet mix, %
    { -20, 20, 0 }, // gain, dB
    { 0.0001f, 1, 0.008f }, // shortest delay, s
    { 0.0001f, 1, 0.05f }, // longest delay, s
    { 0.001f, 20, 1.0f }, // decay time at 0 Hz, s
    { 0.001f, 20, 0.5f }, // decay time at Nyquist, s
    { 1, 1000, 1 }, // reflection randomisation
};

// The format the reverb works in natively; anything else is converted around it.
constexpr uint32_t kNativeFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;

} // namespace

VNReverbAudioUnit::VNReverbAudioUnit()
{
    for (uint32_t i = 0; i < kParameterCount; ++i)
        m_parameters[i].store(kRanges[i].initial, std::memory_order_relaxed);
}

VNReverbAudioUnit::~VNReverbAudioUnit()
{
    setBypassed(true);
    if (initialized())
        uninitialize();
}

// A new unit with default parameters, not a copy of this one's values.
std::shared_ptr<VNEffectAudioUnit> VNReverbAudioUnit::makeFresh() const
{
    return std::make_shared<VNReverbAudioUnit>();
}

bool VNReverbAudioUnit::setParameter(uint32_t index, float value)
{
    // Indices past the seven go to the base class, which decides whether they exist.
    if (index >= kParameterCount)
        return VNEffectAudioUnit::setParameter(index, value);
    // Written as a negated in-range test so that NaN, which fails both comparisons, is refused;
    // infinities fall outside the bounds.
    if (!(value >= kRanges[index].low && value <= kRanges[index].high))
        return false;
    m_parameters[index].store(value, std::memory_order_relaxed);
    // The release pairs with render's acquire load. Only inequality with m_changesSeen matters, so
    // the counter's absolute value carries no meaning.
    m_changes.fetch_add(1, std::memory_order_release);
    return true;
}

float VNReverbAudioUnit::parameterValue(uint32_t index) const
{
    return index < kParameterCount ? m_parameters[index].load(std::memory_order_relaxed) : 0.0f;
}

void VNReverbAudioUnit::encode(Value::Dictionary& archive) const
{
    // Seven floats make 28 bytes, in the machine's own byte order.
    float values[kParameterCount];
    for (uint32_t i = 0; i < kParameterCount; ++i)
        values[i] = parameterValue(i);
    Value::Data bytes(sizeof values);
    std::memcpy(bytes.data(), values, sizeof values);
    archive["Parameters"] = std::move(bytes);
    VNEffectAudioUnit::encode(archive);
}

void VNReverbAudioUnit::decode(const Value::Dictionary& archive)
{
    VNEffectAudioUnit::decode(archive);
    auto found = archive.find("Parameters");
    const Value::Data* bytes = found != archive.end() ? found->second.asData() : nullptr;
    if (!bytes)
        return;
    float values[kParameterCount];
    // Presetting the current values means a short blob, for example 12 bytes, overwrites only
    // parameters 0 to 2 and the rest keep theirs.
    for (uint32_t i = 0; i < kParameterCount; ++i)
        values[i] = parameterValue(i);
    // Copies at most 28 bytes, so anything past them is ignored.
    std::memcpy(values, bytes->data(), std::min(bytes->size(), sizeof values));
    for (uint32_t i = 0; i < kParameterCount; ++i)
        setParameter(i, values[i]); // what is out of range keeps its value
}

bool VNReverbAudioUnit::prepareRender()
{
    // Only the format flags are compared, and a mismatch only logs; it does not fail.
    if (m_provider->outputStreamFormat()->formatFlags != kNativeFlags)
        logLine("Intermediate format converters will be created to route audio to the reverb audio unit");
    // Each wet buffer holds kVNMaximumFramesPerSlice floats, the longest cycle render is expected
    // to get.
    if (!m_network.prepare(m_provider->outputStreamFormat()->sampleRate)
        || !m_wet.allocate(2, kVNMaximumFramesPerSlice * sizeof(float)))
        return false;
    // Setting this one behind the counter makes the first render push the stored parameters into
    // the network, which prepare reset to its defaults.
    m_changesSeen = m_changes.load(std::memory_order_acquire) - 1;
    return true;
}

void VNReverbAudioUnit::releaseRender()
{
    m_network.release();
    m_wet.release();
}

bool VNReverbAudioUnit::start()
{
    if (!VNEffectAudioUnit::start())
        return false;
    // Forces a reconfigure on the next cycle. configure returns early when the settings are
    // unchanged, so this costs a comparison at most.
    m_changes.fetch_add(1, std::memory_order_release);
    return true;
}

VNStatus VNReverbAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    VNStatus status;
    if (renderHandled(ioData, frames, timestamp, flags, &status))
        return status;
    VNDenormalScope denormals;

    const uint32_t changes = m_changes.load(std::memory_order_acquire);
    if (changes != m_changesSeen) {
        m_changesSeen = changes;
        VNReverbNetwork::Settings settings;
        settings.shortestLine = parameterValue(2);
        settings.longestLine = parameterValue(3);
        settings.decayAtLow = parameterValue(4);
        settings.decayAtNyquist = parameterValue(5);
        // Truncated to an integer, so 2.7 becomes 2. A pre-delay of 0 makes the network's
        // pre-delay pass input through unchanged.
        settings.randomization = uint32_t(parameterValue(6));
        settings.preDelay = 0;
        m_network.configure(settings);
    }
    const float mix = parameterValue(0) / 100.0f;
    // Converts dB to linear: 6 dB gives about 1.995, and -20 dB gives 0.1.
    const float gain = std::pow(10.0f, parameterValue(1) / 20.0f);

    pullFloatInput(frames, timestamp, *flags);
    const uint32_t inputs = inputChannels(), outputs = outputChannels();
    const float* left = floatInput(0);
    // Mono input feeds channel 0 to both sides of the network.
    const float* right = floatInput(inputs > 1 ? 1 : 0);
    float* wetLeft = m_wet.floats(0);
    float* wetRight = m_wet.floats(1);
    m_network.process(left, right, wetLeft, wetRight, frames);
    // A mono output gets the average of both wet sides, written into wetLeft.
    if (outputs == 1) {
        for (uint64_t n = 0; n < frames; ++n)
            wetLeft[n] = 0.5f * (wetLeft[n] + wetRight[n]);
    }
    // With 4 frames, t runs 0, 0.25, 0.5, 0.75. The new value is reached only at the next cycle's
    // first frame, which starts from it.
    const float step = 1.0f / float(frames);
    for (uint32_t c = 0; c < outputs; ++c) {
        // Output channels past the last input repeat it, so mono input into stereo output
        // duplicates the dry signal.
        const float* dry = floatInput(std::min(c, inputs - 1));
        // Channels beyond the second get no wet signal, only dry scaled by (1 - m) and the gain.
        const float* wet = c == 0 ? wetLeft : c == 1 ? wetRight : nullptr;
        float* out = floatOutput(c);
        for (uint64_t n = 0; n < frames; ++n) {
            // Mix and gain glide across the cycle from their last values.
            const float t = float(n) * step;
            const float m = m_mix + (mix - m_mix) * t, g = m_gain + (gain - m_gain) * t;
            out[n] = g * ((1.0f - m) * dry[n] + (wet ? m * wet[n] : 0.0f));
        }
    }
    // The start of the next cycle's ramp. The initial 1 and 1 make the first cycle ramp from fully
    // wet at unity gain.
    m_mix = mix;
    m_gain = gain;
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return writeFloatOutput(ioData, frames);
}
