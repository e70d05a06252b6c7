/*
 * Mixes any number of provider inputs into one output with positional panning, distance
 * attenuation, absorption filtering and an optional reverb. Each render cycle pulls every active
 * input, down-mixes it to mono float and runs it through two one-pole splits for occlusion and
 * obstruction. It then scales the input by gain, distance and blend, and sums it into four buses:
 * dry left and right, and reverb send left and right. The send goes through a `VNReverbNetwork`
 * and a peaking biquad, is added to the dry bus, and is written out in the output sample kind.
 * Parameters are atomics any thread may set: global values live in `m_globals`, per-input values
 * in `m_inputParameters`. Changes to globals and the room type bump `m_changes`, and the render
 * thread rebuilds the reverb and filter at its next cycle. `initialize` validates the formats and
 * allocates every buffer `render` uses, so `render` itself allocates nothing.
 */
#include "VN3DMixerAudioUnit.h"

#include "Log.h"
#include "VNEffectAudioUnit.h"
#include "VNMixerAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// `low` and `high` bound the values a setter accepts; `initial` is the value every store starts
// with.
struct Range {
    float low, high, initial;
};

// Accepted ranges and defaults by parameter number; an empty range is no parameter.
constexpr Range kRanges[] = {
    { -180, 180, 0 }, // 0 azimuth
    { -90, 90, 0 }, // 1 elevation
    { 0, 10000, 1 }, // 2 distance
    { -120, 20, 0 }, // 3 gain, dB
    { 0.5f, 2, 1 }, // 4 playback rate
    { 0, 0, 0 }, // 5
    { 0, 0, 0 }, // 6
    { 0, 0, 0 }, // 7
    { 0, 100, 100 }, // 8 reverb blend
    { -40, 40, 0 }, // 9 reverb gain, dB
    { -100, 0, -60 }, // 10 occlusion, dB
    { -100, 0, 0 }, // 11 obstruction, dB
    { 0, 0, 0 }, // 12
    { 0, 0, 0 }, // 13
    // The panel maps its knob to 10 + 19990.9 v Hz, a little above 20 kHz at the top.
    { 10, 20010, 2000 }, // 14 reverb filter frequency, Hz
    { 0.05f, 4, 2.815f }, // 15 reverb filter bandwidth, octaves
    { -18, 18, -3.6f }, // 16 reverb filter gain, dB
    { 0, 1, 0 }, // 17 dry level, linear
};
// One entry per parameter number, from 0 through 17.
constexpr uint32_t kParameterCount = sizeof kRanges / sizeof kRanges[0];

bool known(uint32_t parameter)
{
    // For example, 5 has equal bounds and 20 is past the table, so both are refused.
    return parameter < kParameterCount && kRanges[parameter].low < kRanges[parameter].high;
}

// Where obstruction and occlusion start to take the high frequencies away.
constexpr double kAbsorptionCrossover = 2000.0;

// 0 dB gives 1 and -6 dB gives about 0.501.
float decibelsToGain(float decibels) { return std::pow(10.0f, decibels / 20.0f); }

bool supportedInput(const StreamDescription& format)
{
    // A mono input may be interleaved; wider inputs must come as one buffer per channel, up to
    // `kMaxBuffers`.
    return VNSampleFormat::kindOf(format) != VNSampleKind::Unsupported && format.channelsPerFrame >= 1
        && format.channelsPerFrame <= AudioBufferList::kMaxBuffers
        && (format.isNonInterleaved() || format.channelsPerFrame == 1);
}

} // namespace

VN3DMixerAudioUnit::VN3DMixerAudioUnit(bool reverbEnabled)
    : m_reverbEnabled(reverbEnabled)
    , m_inputParameters(new InputParameters[kMaxInputs])
{
    // Each parameter starts in one store only: per input for every input slot, or once in the
    // globals. Numbers without a range keep 0 in the globals.
    for (uint32_t p = 0; p < kParameterCount; ++p) {
        if (isInputParameter(p)) {
            for (uint32_t i = 0; i < kMaxInputs; ++i)
                m_inputParameters[i].values[p].store(kRanges[p].initial, std::memory_order_relaxed);
        } else {
            m_globals[p].store(kRanges[p].initial, std::memory_order_relaxed);
        }
    }
    // Until the graph sets its own: 44.1 kHz stereo float.
    const StreamDescription format = VNSampleFormat::floatFormat(44100, 2);
    // Until the graph sets its own format, the output is 44.1 kHz stereo float.
    setOutputStreamFormat(&format);
}

VN3DMixerAudioUnit::~VN3DMixerAudioUnit() = default;

bool VN3DMixerAudioUnit::isInputParameter(uint32_t parameter)
{
    // Everything up to the playback rate, plus reverb blend, occlusion and obstruction, is set per
    // input; every other parameter is global.
    return parameter <= kPlaybackRate || parameter == kReverbBlend || parameter == kOcclusion
        || parameter == kObstruction;
}

// ---- Providers --------------------------------------------------------------------------

void VN3DMixerAudioUnit::didDetachProvider(size_t index)
{
    // An initialised mixer keeps rendering the inputs that remain, each read in the
    // format it was initialised with: its state moves down with it.
    if (index < m_inputStates.size())
        m_inputStates.erase(m_inputStates.begin() + ptrdiff_t(index));
    // This keeps `render` from indexing past either array. For example, with three active inputs,
    // detaching one leaves two.
    m_activeInputs = std::min({ m_activeInputs, m_providers.size(), m_inputStates.size() });
}

// ---- Life cycle -----------------------------------------------------------------------------

bool VN3DMixerAudioUnit::initialize()
{
    // An already initialised mixer only defers to the base class; its buffers and input states are
    // kept as they are.
    if (initialized())
        return VNAudioUnit::initialize();
    // Providers are initialised first, because their output formats are read below.
    if (!initializeProviders())
        return false;
    if (!VNAudioUnit::initialize())
        return false;
    // This undoes the base initialisation and every allocation made so far, but leaves the
    // providers initialised.
    auto fail = [this] {
        m_rawScratch.release();
        m_floatScratch.release();
        m_mix.release();
        m_network.release();
        m_initialized = false;
        return false;
    };
    const StreamDescription& output = *outputStreamFormat();
    m_outputKind = VNSampleFormat::kindOf(output);
    if (m_outputKind == VNSampleKind::Unsupported || output.channelsPerFrame < 1
        || output.channelsPerFrame > AudioBufferList::kMaxBuffers || !(output.sampleRate > 0))
        return fail();
    m_sampleRate = output.sampleRate;
    // Every provider gets a fresh state, so the absorption filters start from their default
    // memory.
    m_inputStates.assign(m_providers.size(), InputState {});
    for (uint32_t i = 0; i < m_providers.size(); ++i) {
        // With the reverb on, a distance diffuses the input and the blend stays constant.
        const uint32_t flags = renderingFlags(i);
        setRenderingFlags(i,
            m_reverbEnabled ? flags | kRenderingFlagDistanceDiffusion | kRenderingFlagConstantReverbBlend
                            : flags & ~uint32_t(kRenderingFlagDistanceDiffusion));
    }
    // These two values size the raw scratch for the widest input. For example, a mono 16-bit input
    // and a stereo float input give 2 channels of 4 bytes.
    uint32_t widest = 1, widestBytes = 4;
    for (size_t i = 0; i < m_providers.size(); ++i) {
        const StreamDescription& format = *m_providers[i]->outputStreamFormat();
        if (!supportedInput(format))
            return fail();
        // No sample-rate conversion at the inputs: a mismatch would change pitch.
        if (format.sampleRate != 0 && format.sampleRate != m_sampleRate)
            return fail();
        m_inputStates[i].kind = VNSampleFormat::kindOf(format);
        m_inputStates[i].channels = format.channelsPerFrame;
        widest = std::max(widest, format.channelsPerFrame);
        widestBytes = std::max(widestBytes, VNSampleFormat::bytesPerSample(m_inputStates[i].kind));
    }
    // The raw scratch takes provider output, the float scratch holds one mono input plus one
    // channel being added, and the four mix buses are dry left and right and send left and right.
    if (!m_rawScratch.allocate(widest, kVNMaximumFramesPerSlice * widestBytes)
        || !m_floatScratch.allocate(2, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_mix.allocate(4, kVNMaximumFramesPerSlice * sizeof(float)))
        return fail();
    // The network is prepared only when reverb is enabled; `render` uses `prepared()` to decide
    // whether a wet path exists.
    if (m_reverbEnabled && !m_network.prepare(m_sampleRate))
        return fail();
    m_filter = Biquad {};
    // Setting the seen count one behind makes the first `render` see a change and call
    // `updateReverb` before it mixes anything.
    m_changesSeen = m_changes.load(std::memory_order_acquire) - 1; // configure at the first cycle
    m_activeInputs = m_providers.size();
    return true;
}

void VN3DMixerAudioUnit::uninitialize()
{
    if (!initialized()) {
        VNAudioUnit::uninitialize(); // logs
        return;
    }
    // With no active inputs, the input loop in `render` does nothing while the buffers are
    // released.
    m_activeInputs = 0;
    m_network.release();
    m_rawScratch.release();
    m_floatScratch.release();
    m_mix.release();
    uninitializeProviders();
    VNAudioUnit::uninitialize();
}

// ---- Parameters -----------------------------------------------------------------------------

VNStatus VN3DMixerAudioUnit::setParameter(uint32_t parameter, float value)
{
    VNStatus status = 0;
    // A global setter refuses per-input numbers, and a value outside the range (NaN included) is
    // refused too. For example, a reverb gain of 50 dB returns `InvalidParameterValue`.
    if (!known(parameter) || isInputParameter(parameter))
        status = kVNAudioUnitErr_InvalidParameter;
    else if (!(value >= kRanges[parameter].low && value <= kRanges[parameter].high)) // NaN too
        status = kVNAudioUnitErr_InvalidParameterValue;
    if (status != 0) {
        logLine("Error %d while setting parameter %u of %s", int(status), parameter, description().c_str());
        return status;
    }
    m_globals[parameter].store(value, std::memory_order_relaxed);
    // The release increment pairs with the acquire load in `render`, so a render thread that sees
    // the new count also sees the stored value.
    m_changes.fetch_add(1, std::memory_order_release);
    return 0;
}

VNStatus VN3DMixerAudioUnit::setParameter(uint32_t parameter, uint32_t input, float value)
{
    VNStatus status = 0;
    // Per-input values are read fresh every cycle, so these setters do not bump `m_changes`.
    if (!known(parameter) || !isInputParameter(parameter))
        status = kVNAudioUnitErr_InvalidParameter;
    else if (input >= kMaxInputs)
        status = kVNAudioUnitErr_InvalidElement;
    else if (!(value >= kRanges[parameter].low && value <= kRanges[parameter].high))
        status = kVNAudioUnitErr_InvalidParameterValue;
    if (status != 0) {
        logLine("Error %d while setting parameter %u of %s", int(status), parameter, description().c_str());
        return status;
    }
    m_inputParameters[input].values[parameter].store(value, std::memory_order_relaxed);
    return 0;
}

float VN3DMixerAudioUnit::valueOfParameter(uint32_t parameter) const
{
    if (!known(parameter) || isInputParameter(parameter)) {
        logLine("Error %d while getting parameter %u of %s", int(kVNAudioUnitErr_InvalidParameter), parameter,
            description().c_str());
        return 0.0f;
    }
    return m_globals[parameter].load(std::memory_order_relaxed);
}

float VN3DMixerAudioUnit::valueOfParameter(uint32_t parameter, uint32_t input) const
{
    if (!known(parameter) || !isInputParameter(parameter) || input >= kMaxInputs) {
        // An out-of-range input is reported as an invalid element even when the parameter number
        // is also wrong.
        const VNStatus status = input >= kMaxInputs ? kVNAudioUnitErr_InvalidElement : kVNAudioUnitErr_InvalidParameter;
        logLine("Error %d while getting parameter %u of %s", int(status), parameter, description().c_str());
        return 0.0f;
    }
    return m_inputParameters[input].values[parameter].load(std::memory_order_relaxed);
}

uint32_t VN3DMixerAudioUnit::renderingFlags(uint32_t input) const
{
    // An input past `kMaxInputs` reads as having no flags.
    return input < kMaxInputs ? m_inputParameters[input].renderingFlags.load(std::memory_order_relaxed) : 0;
}

void VN3DMixerAudioUnit::setRenderingFlags(uint32_t input, uint32_t flags)
{
    if (input < kMaxInputs)
        m_inputParameters[input].renderingFlags.store(flags, std::memory_order_relaxed);
}

void VN3DMixerAudioUnit::setRoomType(uint32_t roomType)
{
    // Out-of-range room types are logged and ignored, so the current room stays.
    if (roomType >= kRoomTypeCount) {
        logLine("Can't assign roomType %u to audio unit %s. Error %d", roomType, description().c_str(),
            int(kVNAudioUnitErr_InvalidParameterValue));
        return;
    }
    m_roomType.store(roomType, std::memory_order_relaxed);
    m_changes.fetch_add(1, std::memory_order_release);
}

VNReverbNetwork::Settings VN3DMixerAudioUnit::roomSettings(uint32_t roomType)
{
    // decay at 0 Hz and at Nyquist (s), shortest and longest line (s), pre-delay (s), diffusion
    struct Room {
        double low, high, shortest, longest, pre, diffusion;
    };
    static constexpr Room kRooms[kRoomTypeCount] = {
        { 0.45, 0.25, 0.011, 0.029, 0.004, 0.6 }, // small room
        { 0.75, 0.40, 0.015, 0.037, 0.006, 0.6 }, // medium room
        { 1.10, 0.60, 0.019, 0.047, 0.008, 0.6 }, // large room
        { 1.80, 0.90, 0.021, 0.057, 0.012, 0.62 }, // medium hall
        { 2.60, 1.30, 0.027, 0.071, 0.018, 0.62 }, // large hall
        { 1.50, 1.10, 0.009, 0.031, 0.000, 0.75 }, // plate
        { 1.20, 0.70, 0.017, 0.041, 0.007, 0.65 }, // medium chamber
        { 1.70, 0.90, 0.021, 0.053, 0.010, 0.65 }, // large chamber
        { 4.50, 2.00, 0.035, 0.097, 0.030, 0.6 }, // cathedral
        { 1.30, 0.60, 0.021, 0.051, 0.010, 0.6 }, // large room, darker
        { 2.00, 1.00, 0.023, 0.061, 0.014, 0.62 }, // medium hall, longer
        { 2.20, 1.20, 0.023, 0.063, 0.016, 0.62 }, // medium hall, brighter
        { 3.00, 1.50, 0.029, 0.077, 0.020, 0.62 }, // large hall, longer
    };
    // The clamp makes any larger number select the last room.
    const Room& room = kRooms[std::min(roomType, kRoomTypeCount - 1)];
    VNReverbNetwork::Settings settings;
    settings.decayAtLow = room.low;
    settings.decayAtNyquist = room.high;
    settings.shortestLine = room.shortest;
    settings.longestLine = room.longest;
    settings.preDelay = room.pre;
    settings.diffusion = room.diffusion;
    return settings;
}

// ---- Rendering --------------------------------------------------------------------------------

void VN3DMixerAudioUnit::updateReverb() noexcept
{
    // Without reverb the network is never prepared, but the wet gain and filter are still
    // computed.
    if (m_network.prepared())
        m_network.configure(roomSettings(roomType()));
    m_wetGain = decibelsToGain(m_globals[kReverbGain].load(std::memory_order_relaxed));

    // A peaking filter on the wet path: centre, bandwidth in octaves, gain.
    const double nyquistGuard = 0.45 * m_sampleRate;
    const double frequency
        = std::clamp(double(m_globals[kReverbFilterFrequency].load(std::memory_order_relaxed)), 10.0, nyquistGuard);
    const double octaves = m_globals[kReverbFilterBandwidth].load(std::memory_order_relaxed);
    // A gain of -3.6 dB gives an amplitude of about 0.812; using the gain over 40 splits the boost
    // or cut between the numerator and denominator terms.
    const double amplitude = std::pow(10.0, m_globals[kReverbFilterGain].load(std::memory_order_relaxed) / 40.0);
    const double w0 = 2.0 * M_PI * frequency / m_sampleRate;
    // The bandwidth in octaves becomes alpha, which sets how wide the peak or notch is around the
    // centre.
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2.0 * octaves * w0 / std::sin(w0));
    const double a0 = 1.0 + alpha / amplitude;
    m_filter.b0 = float((1.0 + alpha * amplitude) / a0);
    m_filter.b1 = float(-2.0 * std::cos(w0) / a0);
    m_filter.b2 = float((1.0 - alpha * amplitude) / a0);
    // In this peaking form both first-order coefficients are -2cos(w0)/a0.
    m_filter.a1 = m_filter.b1;
    m_filter.a2 = float((1.0 - alpha / amplitude) / a0);
}

void VN3DMixerAudioUnit::filterWet(float* left, float* right, uint64_t frames) noexcept
{
    // The wet gain is applied before a direct-form-I biquad. Each side keeps its own two inputs
    // and two outputs of history across cycles.
    Biquad& f = m_filter;
    float* sides[2] = { left, right };
    for (int s = 0; s < 2; ++s) {
        float* x = sides[s];
        float x1 = f.x1[s], x2 = f.x2[s], y1 = f.y1[s], y2 = f.y2[s];
        for (uint64_t n = 0; n < frames; ++n) {
            const float in = x[n] * m_wetGain;
            const float y = f.b0 * in + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = y;
            x[n] = y;
        }
        f.x1[s] = x1;
        f.x2[s] = x2;
        f.y1[s] = y1;
        f.y2[s] = y2;
    }
}

VNStatus VN3DMixerAudioUnit::renderInput(
    AudioBufferList* ioData, uint64_t frames, uint32_t input, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // `input` must be below the provider count; `render` keeps it below `m_activeInputs`.
    return pull(*m_providers[input], ioData, frames, timestamp, flags);
}

VNStatus VN3DMixerAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // With no providers the output is silence, even before `initialize`.
    if (m_providers.empty()) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    if (!initialized())
        return kVNAudioUnitErr_Uninitialized;
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    const StreamDescription& output = *outputStreamFormat();
    const uint32_t buffers = VNSampleFormat::bufferCount(output);
    // The caller's list must have at least as many non-null buffers as the output format needs.
    if (ioData->numberBuffers < buffers)
        return kVNAudioUnitErr_CannotDoInCurrentContext;
    for (uint32_t b = 0; b < buffers; ++b)
        if (!ioData->buffers[b].data)
            return kVNAudioUnitErr_CannotDoInCurrentContext;
    // The scope lasts for the whole of this cycle's arithmetic.
    VNDenormalScope denormals;

    // This acquire load pairs with the setters' release increments.
    const uint32_t changes = m_changes.load(std::memory_order_acquire);
    if (changes != m_changesSeen) {
        m_changesSeen = changes;
        updateReverb();
    }
    float* dryLeft = m_mix.floats(0);
    float* dryRight = m_mix.floats(1);
    float* sendLeft = m_mix.floats(2);
    float* sendRight = m_mix.floats(3);
    for (uint32_t b = 0; b < 4; ++b)
        std::memset(m_mix.floats(b), 0, frames * sizeof(float));

    const bool reverb = m_network.prepared();
    // This is the coefficient of a one-pole low-pass at the crossover. At 44.1 kHz it is 1 -
    // exp(-0.285), about 0.248.
    const float crossover = float(1.0 - std::exp(-2.0 * M_PI * kAbsorptionCrossover / m_sampleRate));
    for (size_t i = 0; i < m_activeInputs; ++i) {
        InputState& state = m_inputStates[i];
        const InputParameters& parameters = m_inputParameters[i];
        // Each raw buffer is sized for this input's sample width, and the list is narrowed to this
        // input's channel count.
        AudioBufferList data = m_rawScratch.list(frames * VNSampleFormat::bytesPerSample(state.kind));
        data.numberBuffers = state.channels;
        // Each input gets its own copy of the flags, so one input's silence flag does not mark the
        // mix or the next input.
        uint32_t inputFlags = *flags;
        const VNStatus status = renderInput(&data, frames, uint32_t(i), timestamp, &inputFlags);
        // An error from any input aborts the whole cycle with that status.
        if (status != 0)
            return status;
        // A silent input adds nothing, and its absorption filter memory stays as it was.
        if (inputFlags & kAudioUnitRenderAction_OutputIsSilence)
            continue;

        // The input as mono float, bounded as a mix (a NaN is silence).
        float* x = m_floatScratch.floats(0);
        const uint32_t channels = std::min(state.channels, data.numberBuffers);
        VNSampleFormat::toFloat(state.kind, data.buffers[0].data, 1, x, frames);
        if (channels > 1) {
            float* other = m_floatScratch.floats(1);
            for (uint32_t c = 1; c < channels; ++c) {
                VNSampleFormat::toFloat(state.kind, data.buffers[c].data, 1, other, frames);
                for (uint64_t n = 0; n < frames; ++n)
                    x[n] += other[n];
            }
            // Channels are averaged, not summed: stereo samples of 0.6 and 0.2 become 0.4.
            for (uint64_t n = 0; n < frames; ++n)
                x[n] /= float(channels);
        }
        VNSampleFormat::boundMix(x, frames);

        auto value = [&](uint32_t p) { return parameters.values[p].load(std::memory_order_relaxed); };
        const float dry = m_globals[kDryLevel].load(std::memory_order_relaxed);
        float panLeft, panRight;
        // The azimuth is reduced to its sine, so 30° and 150° pan alike (both 0.5).
        VNMixerAudioUnit::panGains(std::sin(value(kAzimuth) * float(M_PI / 180.0)), 1, panLeft, panRight);
        // Distances below 1 count as 1; a distance of 4 gives 0.25.
        const float distanceGain = 1.0f / std::max(value(kDistance), 1.0f);
        const float blend = reverb ? value(kReverbBlend) / 100.0f : 0.0f;
        // With reverb on, the blend moves signal from the direct path to the wet path. At the
        // default blend of 100 the direct part is 0, so only the dry level and the send remain.
        const float direct = decibelsToGain(value(kGain)) * distanceGain * (1.0f - blend);
        const bool constantBlend
            = parameters.renderingFlags.load(std::memory_order_relaxed) & kRenderingFlagConstantReverbBlend;
        // With constant blend the send ignores distance; otherwise it falls off with distance like
        // the direct path.
        const float wet = blend * (constantBlend ? 1.0f : distanceGain);
        const float occlusion = decibelsToGain(value(kOcclusion));
        const float obstruction = decibelsToGain(value(kObstruction));

        float occlusionLow = state.occlusionLow, obstructionLow = state.obstructionLow;
        for (uint64_t n = 0; n < frames; ++n) {
            // High frequencies above the crossover scaled by each absorption.
            occlusionLow += crossover * (x[n] - occlusionLow);
            // The low part passes unchanged and the high part is scaled by the occlusion gain. At
            // the default of -60 dB that gain is 0.001, so nearly all content above the crossover
            // is removed.
            const float occluded = occlusionLow + occlusion * (x[n] - occlusionLow);
            obstructionLow += crossover * (occluded - obstructionLow);
            const float obstructed = obstructionLow + obstruction * (occluded - obstructionLow);
            // Obstruction filters only the direct path, while occlusion shapes both the direct
            // path and the send. The dry level adds the unfiltered mono input, unpanned by gain or
            // distance.
            const float d = obstructed * direct + x[n] * dry, w = occluded * wet;
            dryLeft[n] += d * panLeft;
            dryRight[n] += d * panRight;
            sendLeft[n] += w * panLeft;
            sendRight[n] += w * panRight;
        }
        // A non-finite state is reset to 0 so that one bad cycle does not carry into the next.
        state.occlusionLow = std::isfinite(occlusionLow) ? occlusionLow : 0.0f;
        state.obstructionLow = std::isfinite(obstructionLow) ? obstructionLow : 0.0f;
    }

    if (reverb) {
        // The network writes its output over the send buses in place.
        m_network.process(sendLeft, sendRight, sendLeft, sendRight, frames);
        filterWet(sendLeft, sendRight, frames);
        if (!VNEffectAudioUnit::cleanSamples(sendLeft, frames) || !VNEffectAudioUnit::cleanSamples(sendRight, frames))
            m_filter = Biquad { m_filter.b0, m_filter.b1, m_filter.b2, m_filter.a1, m_filter.a2 };
        for (uint64_t n = 0; n < frames; ++n) {
            dryLeft[n] += sendLeft[n];
            dryRight[n] += sendRight[n];
        }
    }

    const uint32_t outputs = output.channelsPerFrame;
    if (outputs == 1) {
        // A mono output takes the sum of the two dry buses.
        for (uint64_t n = 0; n < frames; ++n)
            dryLeft[n] += dryRight[n];
    }
    VNEffectAudioUnit::cleanSamples(dryLeft, frames);
    VNEffectAudioUnit::cleanSamples(dryRight, frames);
    if (outputs > 2)
        std::memset(sendLeft, 0, frames * sizeof(float)); // further channels are silent
    for (uint32_t c = 0; c < outputs; ++c) {
        const float* samples = c == 0 ? dryLeft : c == 1 ? dryRight : sendLeft;
        // Each channel is converted from float into the output's sample kind.
        VNEffectAudioUnit::writeChannel(output, m_outputKind, ioData, c, samples, frames);
    }
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return 0;
}
