/*
 * Sums every active input into the output buffers, applying per-input volume and pan or a gain
 * curve, and meters both the inputs and the output. Render zeroes the output and then takes one of
 * three paths. It can copy a sum built ahead by beginSummingShares and sumShares. It can add
 * shares that prepareInput mixed for each input into that input's own Apart buffers. Or it can mix
 * each input in turn through mixInputOfCycle, which pulls the provider or asks a VNMixSource for
 * float samples and hands them to mixInput or mixCurveInput. The summed output is then clipped by
 * boundMix, metered and flagged as silence or not. Initialize must succeed before render mixes
 * anything. Parameters live in relaxed atomics that each cycle reads afresh.
 */
#include "VNMixerAudioUnit.h"

#include "Log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// One-pole time constant of the average meter, giving a per-cycle factor of exp(-frames / (0.1 *
// rate)); for example, 512 frames at 44100 Hz gives exp(-0.1161), about 0.890.
constexpr double kAverageTimeConstant = 0.1; // seconds
// The peak hold falls by this much per second; a cycle of 441 frames at 44100 Hz lasts 0.01 s, so
// it falls 0.12 dB, a factor of about 0.9863.
constexpr double kPeakFallDecibelsPerSecond = 12.0;

float toDecibels(float power, float factor)
{
    // Written as a negated comparison so that NaN, as well as zero and negatives, reads as
    // silence.
    if (!(power > 0.0f))
        return VNMixerAudioUnit::kSilenceDecibels;
    return std::max(factor * std::log10(power), VNMixerAudioUnit::kSilenceDecibels);
}

// Constant power for a mono input: unity at the hard side, -3 dB per side at centre.
void monoPanGains(float pan, float& left, float& right)
{
    // The negated test sends a NaN pan hard left as well as any pan at or below -1.
    if (!(pan > -1.0f)) {
        left = 1.0f;
        right = 0.0f;
    } else if (pan >= 1.0f) {
        left = 0.0f;
        right = 1.0f;
    } else {
        // The angle runs from 0 at pan -1 to pi/2 at +1. At centre it is pi/4, so both gains are
        // about 0.707; at pan 0.5 it is 3pi/8, so left is about 0.383 and right about 0.924.
        const float angle = (pan + 1.0f) * float(M_PI / 4.0);
        left = std::cos(angle);
        right = std::sin(angle);
    }
}

// Balance for an input with its own left and right: unity at centre.
void balanceGains(float pan, float& left, float& right)
{
    // A non-finite pan counts as centre. The side the pan points to stays at unity, and the other
    // falls as cos(|pan| * pi/2); pan 0.5 gives left 0.707 and right 1.
    pan = std::clamp(std::isfinite(pan) ? pan : 0.0f, -1.0f, 1.0f);
    left = pan <= 0.0f ? 1.0f : std::cos(pan * float(M_PI / 2.0));
    right = pan >= 0.0f ? 1.0f : std::cos(-pan * float(M_PI / 2.0));
    // The ends are set exactly to zero because cos of the float nearest pi/2 is a tiny nonzero
    // value.
    if (pan >= 1.0f)
        left = 0.0f;
    if (pan <= -1.0f)
        right = 0.0f;
}

// out += in * gain, the gain moving linearly from `from` to `to` across the block.
void addScaled(float* __restrict out, const float* __restrict in, uint64_t frames, float from, float to)
{
    // Equal gains take the constant loop, and a zero gain adds nothing at all, so the block is
    // skipped.
    if (from == to) {
        if (from == 0.0f)
            return;
        for (uint64_t i = 0; i < frames; ++i)
            out[i] += in[i] * from;
        return;
    }
    // Frame i gets from + step * i, so the last frame stops one step short of `to`, which the next
    // block then starts at. For example, 0 to 1 over 4 frames gives 0, 0.25, 0.5 and 0.75.
    const float step = (to - from) / float(frames);
    for (uint64_t i = 0; i < frames; ++i)
        out[i] += in[i] * (from + step * float(i));
}

// A mono input into two outputs in one pass.
void addScaledPair(float* __restrict left, float* __restrict right, const float* __restrict in, uint64_t frames,
    const float from[2], const float to[2])
{
    // Unlike addScaled, the constant case still runs the loop when both gains are zero.
    if (from[0] == to[0] && from[1] == to[1]) {
        const float gl = from[0], gr = from[1];
        for (uint64_t i = 0; i < frames; ++i) {
            const float x = in[i];
            left[i] += x * gl;
            right[i] += x * gr;
        }
        return;
    }
    const float stepL = (to[0] - from[0]) / float(frames), stepR = (to[1] - from[1]) / float(frames);
    for (uint64_t i = 0; i < frames; ++i) {
        const float x = in[i];
        left[i] += x * (from[0] + stepL * float(i));
        right[i] += x * (from[1] + stepR * float(i));
    }
}

// Signed 16-bit samples into two outputs, converted as they are added.
void addInt16Pair(
    float* __restrict left, float* __restrict right, const void* samples, uint64_t frames, float gl, float gr)
{
    // Samples are read through memcpy, so they need no 2-byte alignment. Values are not normalised
    // here: the gains must already carry the 1/32768 scale, as mixSteady's do.
    const auto* in = static_cast<const unsigned char*>(samples);
    for (uint64_t i = 0; i < frames; ++i) {
        int16_t value;
        std::memcpy(&value, in + i * sizeof value, sizeof value);
        const float x = float(value);
        left[i] += x * gl;
        right[i] += x * gr;
    }
}

// Sum of squares and peak over four independent vector accumulators, so the loop
// runs at vector speed without reassociating a single running sum.
void measure(const float* __restrict in, uint64_t frames, float& sumSquares, float& peak)
{
    // A GCC/Clang vector extension: four accumulators of four lanes each take 16 frames per
    // iteration. The unaligned loads go through memcpy. Squares are kept for the peak, and one
    // square root is taken at the end.
    typedef float Vector __attribute__((vector_size(16)));
    constexpr uint64_t kWidth = 4, kStep = 4 * kWidth;
    Vector sum[4] = {}, top[4] = {};
    uint64_t i = 0;
    for (; i + kStep <= frames; i += kStep) {
        for (int a = 0; a < 4; ++a) {
            Vector x;
            std::memcpy(&x, in + i + uint64_t(a) * kWidth, sizeof x);
            const Vector square = x * x;
            sum[a] += square;
            top[a] = square > top[a] ? square : top[a];
        }
    }
    float total = 0.0f, highest = 0.0f;
    for (int a = 0; a < 4; ++a)
        for (uint64_t k = 0; k < kWidth; ++k) {
            total += sum[a][k];
            highest = std::max(highest, top[a][k]);
        }
    // Leftover frames (fewer than 16) are added one at a time; 20 frames, for example, take one
    // vector pass and four scalar steps.
    for (; i < frames; ++i) {
        const float square = in[i] * in[i];
        total += square;
        highest = std::max(highest, square);
    }
    // Adds to the caller's totals rather than overwriting them, so meterInput can gather every
    // channel of an input into one sum and one peak.
    sumSquares += total;
    peak = std::max(peak, std::sqrt(highest));
}

bool supportedLayout(const StreamDescription& format)
{
    // Planar channels up to the buffer-list limit, or a single interleaved channel, which is laid
    // out the same as planar.
    return format.channelsPerFrame >= 1 && format.channelsPerFrame <= AudioBufferList::kMaxBuffers
        && (format.isNonInterleaved() || format.channelsPerFrame == 1);
}

} // namespace

void VNMixerAudioUnit::Meter::update(float cycleMeanSquare, float peak, float smoothing, float peakFall)
{
    // The average meter is a one-pole smoothing of each cycle's mean square.
    meanSquare = smoothing * meanSquare + (1.0f - smoothing) * cycleMeanSquare;
    // The floor 1e-13 is -130 dB of power.
    if (meanSquare < 1e-13f)
        meanSquare = 0.0f; // keeps denormals out and lets the meter reach silence
    // The peak hold takes the new peak or the previous hold decayed by peakFall, whichever is
    // larger. Its floor, 1e-7, is -140 dB of amplitude.
    peakHold = std::max(peak, peakHold * peakFall);
    if (peakHold < 1e-7f)
        peakHold = 0.0f;
    // The working fields are written only by the cycle that renders. Readers get only these
    // relaxed copies, through averageDecibels and peakDecibels.
    publishedMeanSquare.store(meanSquare, std::memory_order_relaxed);
    publishedPeak.store(peakHold, std::memory_order_relaxed);
}

void VNMixerAudioUnit::Meter::reset()
{
    meanSquare = 0;
    peakHold = 0;
    publishedMeanSquare.store(0.0f, std::memory_order_relaxed);
    publishedPeak.store(0.0f, std::memory_order_relaxed);
}

float VNMixerAudioUnit::Meter::averageDecibels() const
{
    // A mean square is power, so this uses 10 * log10.
    return toDecibels(publishedMeanSquare.load(std::memory_order_relaxed), 10.0f);
}

float VNMixerAudioUnit::Meter::peakDecibels() const
{
    // The peak is an amplitude, so this uses 20 * log10.
    return toDecibels(publishedPeak.load(std::memory_order_relaxed), 20.0f);
}

VNMixerAudioUnit::VNMixerAudioUnit()
{
    // The default output until the graph sets its own: 44.1 kHz stereo float.
    const StreamDescription format = VNSampleFormat::floatFormat(44100, 2);
    setOutputStreamFormat(&format);
}

VNMixerAudioUnit::~VNMixerAudioUnit() = default;

// The index is unused: a fresh Input is always appended.
void VNMixerAudioUnit::didAttachProvider(size_t) { m_inputs.push_back(std::make_unique<Input>()); }

void VNMixerAudioUnit::didDetachProvider(size_t index)
{
    // Erasing at the same index keeps m_inputs aligned with m_providers.
    m_inputs.erase(m_inputs.begin() + ptrdiff_t(index));
    // An initialised mixer renders the inputs it has left (each keeps the format it
    // was initialised with), never past the end of the shortened lists.
    m_activeInputs = std::min(m_activeInputs, m_providers.size());
}

bool VNMixerAudioUnit::initialize()
{
    // Already initialised: the base call is all that runs, and no state is reset.
    if (initialized())
        return VNAudioUnit::initialize(); // logs and answers YES
    if (!VNAudioUnit::initialize())
        return false;
    // Any failure below leaves the mixer uninitialised, so a later initialize retries.
    auto fail = [this] {
        // Clearing the flag after the base initialize succeeded is what makes a later call run the
        // whole setup again.
        m_initialized = false;
        return false;
    };
    if (!initializeProviders())
        return fail();
    const StreamDescription& output = *outputStreamFormat();
    // The output must be planar or mono Float32, because render writes float pointers taken
    // straight from the output buffers.
    if (VNSampleFormat::kindOf(output) != VNSampleKind::Float32 || !supportedLayout(output))
        return fail();
    // Starts at 1 so that the scratch always has a channel 0, which a mix source's single channel
    // uses.
    uint32_t widest = 1;
    for (size_t i = 0; i < m_providers.size(); ++i) {
        const StreamDescription& format = *m_providers[i]->outputStreamFormat();
        const VNSampleKind kind = VNSampleFormat::kindOf(format);
        if (kind == VNSampleKind::Unsupported || !supportedLayout(format))
            return fail();
        // No sample-rate conversion at the inputs: a mismatch would change pitch.
        if (format.sampleRate != 0 && output.sampleRate != 0 && format.sampleRate != output.sampleRate)
            return fail();
        m_inputs[i]->kind = kind;
        m_inputs[i]->channels = format.channelsPerFrame;
        widest = std::max(widest, format.channelsPerFrame);
    }
    // One buffer per channel of the widest input, each holding a full slice of floats. The curve
    // scratch holds the left and right per-frame gains that mixCurveInput builds.
    if (!m_rawScratch.allocate(widest, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_floatScratch.allocate(widest, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_curveScratch.allocate(2, kVNMaximumFramesPerSlice * sizeof(float)))
        return fail();
    // Cleared so that no render takes the pre-summed path until beginSummingShares sets it again.
    m_summedFrames = 0;
    // m_sum, with one buffer per output channel, exists only when mixing apart.
    if (!m_mixesApart)
        m_sum.release();
    else if (!m_sum.allocate(output.channelsPerFrame, kVNMaximumFramesPerSlice * sizeof(float)))
        return fail();
    for (auto& input : m_inputs) {
        if (!m_mixesApart) {
            input->apart.reset();
            continue;
        }
        input->apart = std::make_unique<Apart>();
        const size_t bytes = kVNMaximumFramesPerSlice * sizeof(float);
        // Each input gets its own raw, float, curve and share buffers, so inputs can be prepared
        // apart without sharing scratch; the max keeps at least one buffer.
        if (!input->apart->raw.allocate(std::max(input->channels, 1u), bytes)
            || !input->apart->floats.allocate(std::max(input->channels, 1u), bytes)
            || !input->apart->curve.allocate(2, bytes) || !input->apart->share.allocate(output.channelsPerFrame, bytes))
            return fail();
    }
    for (auto& input : m_inputs) {
        // Initialisation unmutes every track. It also clears gainsSet and curveOutputSet, so the
        // first cycle starts at the target gains instead of ramping from stale ones.
        input->enabled.store(true, std::memory_order_relaxed);
        input->gainsSet = false;
        input->curveOutputSet = false;
        input->pre.reset();
        input->post.reset();
    }
    for (auto& meter : m_outputMeters)
        meter.reset();
    // Set only on success; every render loop covers just this many inputs.
    m_activeInputs = m_providers.size();
    return true;
}

void VNMixerAudioUnit::uninitialize()
{
    if (!initialized()) {
        VNAudioUnit::uninitialize(); // logs
        return;
    }
    // With zero active inputs, no loop over inputs reaches any input while the providers are being
    // uninitialised.
    m_activeInputs = 0;
    uninitializeProviders();
    VNAudioUnit::uninitialize();
}

VNStatus VNMixerAudioUnit::renderInput(
    AudioBufferList* ioData, uint64_t frames, uint32_t input, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // Pulls provider `input`. m_inputIsSilence stays true only while every input pulled reports
    // silence, so the caller must set it to true before the first pull.
    const VNStatus status = pull(*m_providers[input], ioData, frames, timestamp, flags);
    m_inputIsSilence = m_inputIsSilence && (*flags & kAudioUnitRenderAction_OutputIsSilence);
    return status;
}

VNMixerAudioUnit::Cycle VNMixerAudioUnit::cycleOf(uint64_t frames, uint32_t outChannels) const noexcept
{
    Cycle cycle;
    cycle.outChannels = outChannels;
    cycle.metering = m_metering.load(std::memory_order_relaxed);
    if (cycle.metering) {
        // An unset sample rate falls back to 44100 Hz for the meter factors.
        const double rate = outputStreamFormat()->sampleRate > 0 ? outputStreamFormat()->sampleRate : 44100.0;
        cycle.smoothing = float(std::exp(-double(frames) / (kAverageTimeConstant * rate)));
        cycle.peakFall = float(std::pow(10.0, -kPeakFallDecibelsPerSecond * double(frames) / rate / 20.0));
    }
    cycle.outputVolume = m_volume.load(std::memory_order_relaxed);
    return cycle;
}

VNStatus VNMixerAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // With no providers, the output buffers are left untouched and are only flagged as silence.
    if (m_providers.empty()) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    if (!initialized())
        return kVNAudioUnitErr_Uninitialized;
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;

    // Mixes into as many channels as both the buffer list and the format allow. Mixing apart needs
    // the full format count because the shares were sized by it.
    const uint32_t outChannels = std::min(ioData->numberBuffers, outputStreamFormat()->channelsPerFrame);
    const bool mixesApart = mixesApartNow();
    if (outChannels == 0 || (mixesApart && outChannels != outputStreamFormat()->channelsPerFrame))
        return kVNAudioUnitErr_CannotDoInCurrentContext;
    float* out[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < outChannels; ++c) {
        out[c] = static_cast<float*>(ioData->buffers[c].data);
        if (!out[c])
            return kVNAudioUnitErr_CannotDoInCurrentContext;
        // Zeroed because every mixing path adds into the output.
        std::memset(out[c], 0, frames * sizeof(float));
    }
    const Cycle cycle = cycleOf(frames, outChannels);

    m_inputIsSilence = true;
    // Taken only when beginSummingShares accepted the same frame count. beginSummingShares refuses
    // a cycle in which all inputs are silent, so silence is cleared here.
    if (mixesApart && m_summedFrames == frames) {
        // Summed ahead (sumShares) as the loop below adds.
        m_summedFrames = 0;
        for (size_t i = 0; i < m_activeInputs; ++i)
            m_inputs[i]->apart->ready = false;
        m_inputIsSilence = false;
        for (uint32_t c = 0; c < outChannels; ++c)
            std::memcpy(out[c], m_sum.floats(c), frames * sizeof(float));
    } else if (mixesApart) {
        // Each input's share was mixed on its own, most by a render pool's jobs; added here
        // in input order, every output sample is the sum the inputs mixed in turn make:
        // a share holds each of its samples' one product (or +0, which adds nothing to a
        // sum that starts at +0 and so is never -0).
        m_summedFrames = 0;
        // Any input not prepared ahead is prepared here, on the render thread. Either way, its
        // ready mark is cleared for the next cycle.
        for (size_t i = 0; i < m_activeInputs; ++i) {
            Apart& apart = *m_inputs[i]->apart;
            if (!apart.ready)
                prepareInput(i, frames, timestamp, *flags);
            apart.ready = false;
            // A failed input stops the cycle with its status.
            if (apart.status != 0)
                return apart.status;
            if (apart.silent)
                continue;
            m_inputIsSilence = false;
            for (uint32_t c = 0; c < outChannels; ++c) {
                float* __restrict target = out[c];
                const float* __restrict share = apart.share.floats(c);
                for (uint64_t f = 0; f < frames; ++f)
                    target[f] += share[f];
            }
        }
    } else {
        // Inputs mixed one after another reuse the mixer's shared scratch.
        const Scratch scratch { m_rawScratch, m_floatScratch, m_curveScratch };
        for (size_t i = 0; i < m_activeInputs; ++i) {
            // The next inputs' state comes in while this one mixes: each input's lies in
            // memory of its own, which a cycle would otherwise wait for input by input.
            if (i + 2 < m_activeInputs)
                __builtin_prefetch(m_inputs[i + 2].get());
            if (i + 1 < m_activeInputs)
                prefetchState(*m_inputs[i + 1]);
            bool silent = true;
            const VNStatus status = mixInputOfCycle(i, scratch, out, cycle, frames, timestamp, *flags, silent);
            m_inputIsSilence = m_inputIsSilence && silent;
            if (status != 0)
                return status;
        }
    }

    // Inputs within the bound may add up beyond it: the sum is clipped there, never taken
    // for damage; and a NaN an input made is silence. Metered as it leaves.
    if (!m_inputIsSilence)
        for (uint32_t c = 0; c < outChannels; ++c)
            VNSampleFormat::boundMix(out[c], frames);
    if (cycle.metering) {
        // Only the first two output channels are metered. A silent cycle updates them with zeros,
        // so they decay.
        for (uint32_t c = 0; c < std::min(outChannels, 2u); ++c) {
            float sum = 0.0f, peak = 0.0f;
            if (!m_inputIsSilence && frames > 0)
                measure(out[c], frames, sum, peak);
            // Mean square of the cycle: the sum of squares divided by the frame count.
            m_outputMeters[c].update(frames ? sum / float(frames) : 0.0f, peak, cycle.smoothing, cycle.peakFall);
        }
    }
    if (m_inputIsSilence)
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    else
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return 0;
}

VNStatus VNMixerAudioUnit::prepareInput(
    size_t index, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags) noexcept
{
    // Mixes one input into its own share buffers. It can run apart from render, for example from a
    // render pool's job, and each call uses only that input's Apart buffers. Refused calls leave
    // the Apart untouched.
    if (!mixesApartNow() || index >= m_activeInputs || frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_CannotDoInCurrentContext;
    Apart& apart = *m_inputs[index]->apart;
    // The full output channel count, matching the share buffers and the check in render.
    const uint32_t outChannels = outputStreamFormat()->channelsPerFrame;
    float* share[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < outChannels; ++c) {
        share[c] = apart.share.floats(c);
        std::memset(share[c], 0, frames * sizeof(float));
    }
    const Scratch scratch { apart.raw, apart.floats, apart.curve };
    bool silent = true;
    // Status and silence are kept for render and beginSummingShares to read; ready marks the share
    // as usable.
    apart.status
        = mixInputOfCycle(index, scratch, share, cycleOf(frames, outChannels), frames, timestamp, flags, silent);
    apart.silent = silent;
    apart.ready = true;
    return apart.status;
}

bool VNMixerAudioUnit::beginSummingShares(uint64_t frames) noexcept
{
    // Cleared first, so that any refusal leaves render on its input-by-input path.
    m_summedFrames = 0;
    if (!mixesApartNow() || !initialized() || m_activeInputs == 0 || frames == 0 || frames > kVNMaximumFramesPerSlice)
        return false;
    bool silent = true;
    for (size_t i = 0; i < m_activeInputs; ++i) {
        const Apart& apart = *m_inputs[i]->apart;
        // Summing ahead needs every active input prepared without failure.
        if (!apart.ready || apart.status != 0)
            return false; // render prepares it, or answers its failure
        silent = silent && apart.silent;
    }
    if (silent)
        return false; // nothing to add: render's own loop makes the silence
    m_summedFrames = frames;
    return true;
}

// Fills m_sum over the frames [from, to) only, with the same input order as render's loop.
// Disjoint ranges write disjoint memory, so 512 frames can be summed as (0, 256) and (256, 512)
// separately.
void VNMixerAudioUnit::sumShares(uint64_t from, uint64_t to) noexcept
{
    // Clamped to the frames beginSummingShares accepted; after a refusal that count is 0 and
    // nothing is done.
    to = std::min(to, m_summedFrames);
    if (from >= to)
        return;
    for (uint32_t c = 0; c < m_sum.bufferCount(); ++c) {
        float* __restrict target = m_sum.floats(c) + from;
        std::memset(target, 0, (to - from) * sizeof(float));
        for (size_t i = 0; i < m_activeInputs; ++i) {
            const Apart& apart = *m_inputs[i]->apart;
            if (apart.silent)
                continue;
            const float* __restrict share = apart.share.floats(c) + from;
            for (uint64_t f = 0; f < to - from; ++f)
                target[f] += share[f];
        }
    }
}

VNStatus VNMixerAudioUnit::mixInputOfCycle(size_t i, const Scratch& scratch, float* const* out, const Cycle& cycle,
    uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags, bool& silent) noexcept
{
    Input& input = *m_inputs[i];
    const uint32_t outChannels = cycle.outChannels;
    // Silence unless something below mixes.
    silent = true;
    if (!input.enabled.load(std::memory_order_relaxed)) {
        // A muted input is not pulled at all.
        input.gainsSet = false; // not pulled; when enabled again it starts at its settings
        return 0;
    }
    if (input.source) {
        // A source with nothing to do in this cycle hands its samples over as they
        // lie; under constant gains they are converted as they are mixed.
        VNSampleKind kind = VNSampleKind::Unsupported;
        // Steady samples are asked for only when a gain curve is set. The fast path is skipped
        // while metering because the meters read float samples.
        const void* raw = input.curve ? input.source->steadySamples(input.sourceChannel, frames, kind) : nullptr;
        if (raw && !cycle.metering && mixSteady(input, raw, kind, out, outChannels, frames, cycle.outputVolume)) {
            silent = false;
            return 0;
        }
        float* samples = scratch.floats.floats(0);
        // When the fast path declines, the steady samples are converted to float in scratch and
        // mixed like rendered ones.
        if (raw)
            VNSampleFormat::toFloat(kind, raw, 1, samples, frames);
        // Converted steady samples always count as sound. Otherwise renderFloat decides, and on
        // false the scratch is not read.
        if (raw || input.source->renderFloat(input.sourceChannel, samples, frames)) {
            silent = false;
            const float* channel[1] = { samples };
            mixInput(input, channel, 1, out, outChannels, frames, cycle, scratch.curve);
        } else if (cycle.metering) {
            meterSilence(input, cycle.smoothing, cycle.peakFall);
        }
        return 0;
    }
    // Each raw buffer holds `frames` samples of the input's kind, and the count is the format's
    // channel count from initialize.
    const uint32_t bytes = VNSampleFormat::bytesPerSample(input.kind);
    AudioBufferList data = scratch.raw.list(frames * bytes);
    data.numberBuffers = input.channels;
    // A copy of the flags, so that one input's silence flag does not pass into the caller's flags.
    uint32_t inputFlags = flags;
    const VNStatus status = pull(*m_providers[i], &data, frames, timestamp, &inputFlags);
    silent = inputFlags & kAudioUnitRenderAction_OutputIsSilence;
    if (status != 0)
        return status;
    if (silent) {
        if (cycle.metering)
            meterSilence(input, cycle.smoothing, cycle.peakFall);
        return 0;
    }
    // The input as float, one pointer per channel. Float data is used where it lies
    // unless a provider handed out memory that is not float-aligned (a mapped segment
    // file), which is converted like the rest.
    const float* channel[AudioBufferList::kMaxBuffers];
    // The provider may hand back fewer buffers than asked, so only channels present on both sides
    // are used.
    const uint32_t channels = std::min(input.channels, data.numberBuffers);
    for (uint32_t c = 0; c < channels; ++c) {
        if (input.kind == VNSampleKind::Float32
            && reinterpret_cast<uintptr_t>(data.buffers[c].data) % alignof(float) == 0) {
            channel[c] = static_cast<const float*>(data.buffers[c].data);
        } else {
            VNSampleFormat::toFloat(input.kind, data.buffers[c].data, 1, scratch.floats.floats(c), frames);
            channel[c] = scratch.floats.floats(c);
        }
    }
    mixInput(input, channel, channels, out, outChannels, frames, cycle, scratch.curve);
    return 0;
}

void VNMixerAudioUnit::meterSilence(Input& input, float smoothing, float peakFall) noexcept
{
    // A silent cycle still updates both meters with zeros, so they decay toward silence.
    input.pre.update(0.0f, 0.0f, smoothing, peakFall);
    input.post.update(0.0f, 0.0f, smoothing, peakFall);
}

void VNMixerAudioUnit::mixInput(Input& input, const float* const* channel, uint32_t channels, float* const* out,
    uint32_t outChannels, uint64_t frames, const Cycle& cycle, const VNBufferListStorage& curveScratch) noexcept
{
    // Also keeps meterInput from dividing by zero.
    if (channels == 0 || frames == 0)
        return;
    const float outputVolume = cycle.outputVolume;
    const bool metering = cycle.metering;
    const float smoothing = cycle.smoothing, peakFall = cycle.peakFall;

    if (input.curve) {
        const float level
            = mixCurveInput(input, channel, channels, out, outChannels, frames, outputVolume, curveScratch);
        if (metering)
            meterInput(input, channel, channels, frames, level, smoothing, peakFall);
        return;
    }

    // Read through volumeRead and panRead, which point either to the input's own atomics or to
    // ones set by followVolume and followPan.
    const float volume = input.volumeRead->load(std::memory_order_relaxed);
    const float pan = input.panRead->load(std::memory_order_relaxed);
    // A non-finite track or output volume mutes the input.
    const float scale = std::isfinite(volume) && std::isfinite(outputVolume) ? volume * outputVolume : 0.0f;
    float target[2];
    if (outChannels == 1) {
        // Each channel gets scale / channels, so their sum is the average; a stereo input at
        // volume 1 adds 0.5 of each channel.
        target[0] = target[1] = scale / float(channels); // a mono output takes the channels' average
    } else {
        // A NaN pan never equals itself, so its gains are computed again every cycle.
        if (pan != input.panned) { // the law's cos and sin only when the pan moves
            if (channels == 1)
                monoPanGains(pan, input.panGain[0], input.panGain[1]);
            else
                balanceGains(pan, input.panGain[0], input.panGain[1]);
            input.panned = pan;
        }
        target[0] = input.panGain[0];
        target[1] = input.panGain[1];
    }
    if (outChannels > 1) {
        target[0] *= scale;
        target[1] *= scale;
    }
    // After gainsSet is cleared (initialise, unmute, setVolumeAtOnce, setGainCurve), the gains
    // jump to the target instead of ramping.
    if (!input.gainsSet) {
        input.gain[0] = target[0];
        input.gain[1] = target[1];
        input.gainsSet = true;
    }

    if (outChannels == 1) {
        for (uint32_t c = 0; c < channels; ++c)
            addScaled(out[0], channel[c], frames, input.gain[0], target[0]);
    } else if (channels == 1) {
        addScaledPair(out[0], out[1], channel[0], frames, input.gain, target);
    } else {
        // Channels 0 and 1 ramp with the pan gains. Channels from 2 up take plain scale, without
        // pan or ramp. Input channels beyond the output count are dropped.
        for (uint32_t c = 0; c < std::min(channels, outChannels); ++c) {
            const float from = c < 2 ? input.gain[c] : scale;
            const float to = c < 2 ? target[c] : scale;
            addScaled(out[c], channel[c], frames, from, to);
        }
    }
    // Kept as the start of the next cycle's ramp.
    input.gain[0] = target[0];
    input.gain[1] = target[1];

    if (metering)
        meterInput(input, channel, channels, frames, volume, smoothing, peakFall);
}

void VNMixerAudioUnit::meterInput(Input& input, const float* const* channel, uint32_t channels, uint64_t frames,
    float volume, float smoothing, float peakFall) noexcept
{
    float sum = 0.0f, peak = 0.0f;
    for (uint32_t c = 0; c < channels; ++c)
        measure(channel[c], frames, sum, peak);
    // Averaged over every sample of every channel.
    const float meanSquare = sum / float(frames * channels);
    input.pre.update(meanSquare, peak, smoothing, peakFall);
    const float v = std::isfinite(volume) ? std::fabs(volume) : 0.0f;
    // The post meter is the pre meter scaled by the gain: a mean square of 0.25 at volume 0.5
    // gives 0.0625, and the peak is scaled by |volume|. A curve input passes block.level as the
    // gain.
    input.post.update(meanSquare * v * v, peak * v, smoothing, peakFall);
}

void VNMixerAudioUnit::prefetchState(const Input& input) noexcept
{
    for (const void* state : { static_cast<const void*>(input.source), static_cast<const void*>(input.curve) }) {
        if (!state)
            continue;
        const char* first = static_cast<const char*>(state);
        // kVNMixStateBytes in 64-byte steps: five fetches from the base of each object.
        for (size_t offset = 0; offset < kVNMixStateBytes; offset += 64)
            __builtin_prefetch(first + offset);
    }
}

VNMixerAudioUnit::OutputRamp VNMixerAudioUnit::curveOutputRamp(const Input& input, float outputVolume) noexcept
{
    // A non-finite output volume counts as 0. The first cycle after setGainCurve or initialize
    // starts at the target, so it has no ramp.
    const float to = std::isfinite(outputVolume) ? outputVolume : 0.0f;
    return { input.curveOutputSet ? input.curveOutput : to, to };
}

bool VNMixerAudioUnit::mixSteady(Input& input, const void* samples, VNSampleKind kind, float* const* out,
    uint32_t outChannels, uint64_t frames, float outputVolume) noexcept
{
    // The fast path covers only 16-bit samples into a stereo output, under constant curve gains
    // and a constant output volume.
    if (kind != VNSampleKind::Int16 || outChannels != 2 || frames == 0)
        return false;
    const auto [from, to] = curveOutputRamp(input, outputVolume);
    if (from != to)
        return false; // the output volume moves across this cycle
    const VNGainBlock block = input.curve->gains(input.curveChannel, frames);
    if (!block.constant)
        return false;
    // The gains as mixCurveInput makes them, with the conversion's power of two folded
    // in: exact, so the sum is the same to the bit, while the scaled gains stay normal.
    const float left = block.constantLeft * to, right = block.constantRight * to;
    const float scale = 1.0f / 32768.0f;
    const float scaledLeft = left * scale, scaledRight = right * scale;
    // Multiplying by 2^-15 is exact unless the product is subnormal. For example, a gain of 1e-34
    // scales to about 3e-39, below FLT_MIN, so the cycle goes the converting way.
    auto exact = [](float gain, float scaled) { return gain == 0.0f || std::fabs(scaled) >= FLT_MIN; };
    if (!exact(left, scaledLeft) || !exact(right, scaledRight))
        return false;
    // The output volume is recorded only when the fast path mixes, so a declined cycle leaves the
    // ramp to mixCurveInput.
    input.curveOutput = to;
    input.curveOutputSet = true;
    addInt16Pair(out[0], out[1], samples, frames, scaledLeft, scaledRight);
    return true;
}

float VNMixerAudioUnit::mixCurveInput(Input& input, const float* const* channel, uint32_t channels, float* const* out,
    uint32_t outChannels, uint64_t frames, float outputVolume, const VNBufferListStorage& curveScratch) noexcept
{
    // Returns block.level as the gain for meterInput. Builds per-frame gains in curveScratch
    // unless both the curve and the output volume hold still.
    const VNGainBlock block = input.curve->gains(input.curveChannel, frames);
    const auto [from, to] = curveOutputRamp(input, outputVolume);
    input.curveOutput = to;
    input.curveOutputSet = true;

    const float* gain[2];
    float constant[2] = { 0, 0 };
    const bool atOnce = block.constant && from == to;
    if (atOnce) {
        constant[0] = block.constantLeft * to;
        constant[1] = block.constantRight * to;
    } else {
        // The curve with the output volume, which moves across the cycle when it changed.
        const float step = (to - from) / float(frames);
        for (uint32_t side = 0; side < 2; ++side) {
            float* g = curveScratch.floats(side);
            const float* curve = side == 0 ? block.left : block.right;
            const float fixed = side == 0 ? block.constantLeft : block.constantRight;
            for (uint64_t i = 0; i < frames; ++i)
                g[i] = (block.constant ? fixed : curve[i]) * (from + step * float(i));
            gain[side] = g;
        }
    }
    auto add = [&](float* target, const float* source, uint32_t side) {
        if (atOnce) {
            addScaled(target, source, frames, constant[side], constant[side]);
            return;
        }
        const float* g = gain[side];
        for (uint64_t i = 0; i < frames; ++i)
            target[i] += source[i] * g[i];
    };
    // A mono output takes every input channel through the left gains.
    if (outChannels == 1) {
        for (uint32_t c = 0; c < channels; ++c)
            add(out[0], channel[c], 0);
    } else if (channels == 1) {
        if (atOnce) {
            // Passing the same gains as start and end takes the constant loop.
            addScaledPair(out[0], out[1], channel[0], frames, constant, constant);
        } else {
            const float* gl = gain[0];
            const float* gr = gain[1];
            const float* in = channel[0];
            float* __restrict left = out[0];
            float* __restrict right = out[1];
            for (uint64_t i = 0; i < frames; ++i) {
                left[i] += in[i] * gl[i];
                right[i] += in[i] * gr[i];
            }
        }
    } else {
        // Channel 1 takes the right gains, and every other channel, including those from 2 up,
        // takes the left.
        for (uint32_t c = 0; c < std::min(channels, outChannels); ++c)
            add(out[c], channel[c], c == 1 ? 1 : 0);
    }
    return block.level;
}

// ---- Parameters ---------------------------------------------------------------------

void VNMixerAudioUnit::setVolume(float volume, size_t track)
{
    // The new volume is reached by a ramp from the previous gain over the next cycle. It is stored
    // in the track's own atomic, so it is not heard while the track follows another volume.
    if (track < m_inputs.size())
        m_inputs[track]->volume.store(volume, std::memory_order_relaxed);
}

void VNMixerAudioUnit::setVolumeAtOnce(float volume, size_t track) noexcept
{
    if (track >= m_inputs.size())
        return;
    m_inputs[track]->volume.store(volume, std::memory_order_relaxed);
    // Clearing gainsSet makes the next cycle start at the new gain, with no ramp.
    m_inputs[track]->gainsSet = false;
}

float VNMixerAudioUnit::volumeOfTrack(size_t track) const
{
    // Reports the followed value when the track follows another volume.
    return track < m_inputs.size() ? m_inputs[track]->volumeRead->load(std::memory_order_relaxed) : 0.0f;
}

void VNMixerAudioUnit::setPan(float pan, size_t track)
{
    if (track < m_inputs.size())
        m_inputs[track]->pan.store(pan, std::memory_order_relaxed);
}

void VNMixerAudioUnit::followVolume(size_t track, const std::atomic<float>* source)
{
    // A null source returns the track to its own atomic.
    if (track < m_inputs.size())
        m_inputs[track]->volumeRead = source ? source : &m_inputs[track]->volume;
}

void VNMixerAudioUnit::followPan(size_t track, const std::atomic<float>* source)
{
    if (track < m_inputs.size())
        m_inputs[track]->panRead = source ? source : &m_inputs[track]->pan;
}

void VNMixerAudioUnit::setGainCurve(size_t track, VNGainCurve* curve, unsigned channel)
{
    if (track >= m_inputs.size())
        return;
    m_inputs[track]->curve = curve;
    m_inputs[track]->curveChannel = channel;
    // Both flags are cleared so that the new curve's first cycle starts at its target gains, with
    // no ramp.
    m_inputs[track]->curveOutputSet = false;
    m_inputs[track]->gainsSet = false;
}

void VNMixerAudioUnit::setMixSource(size_t track, VNMixSource* source, unsigned channel)
{
    if (track >= m_inputs.size())
        return;
    m_inputs[track]->source = source;
    m_inputs[track]->sourceChannel = channel;
}

float VNMixerAudioUnit::panOfTrack(size_t track) const
{
    return track < m_inputs.size() ? m_inputs[track]->panRead->load(std::memory_order_relaxed) : 0.0f;
}

void VNMixerAudioUnit::setTrack(size_t track, bool muted)
{
    // Stored as enabled, the negation of `muted`.
    if (track < m_inputs.size())
        m_inputs[track]->enabled.store(!muted, std::memory_order_relaxed);
}

bool VNMixerAudioUnit::isTrackMuted(size_t track) const
{
    return track < m_inputs.size() && !m_inputs[track]->enabled.load(std::memory_order_relaxed);
}

// The member pointer picks the pre or post meter. An index out of range answers 0, while an
// uninitialised mixer answers the silence floor.
float VNMixerAudioUnit::levelOf(size_t track, const Meter Input::*meter, bool peak) const
{
    if (track >= m_inputs.size())
        return 0.0f;
    if (!initialized())
        return kSilenceDecibels;
    const Meter& m = (*m_inputs[track]).*meter;
    return peak ? m.peakDecibels() : m.averageDecibels();
}

float VNMixerAudioUnit::preAveragePowerOfTrack(size_t track) const { return levelOf(track, &Input::pre, false); }
float VNMixerAudioUnit::prePeakHoldLevelOfTrack(size_t track) const { return levelOf(track, &Input::pre, true); }
float VNMixerAudioUnit::postAveragePowerOfTrack(size_t track) const { return levelOf(track, &Input::post, false); }
float VNMixerAudioUnit::postPeakHoldLevelOfTrack(size_t track) const { return levelOf(track, &Input::post, true); }

float VNMixerAudioUnit::volume() const { return m_volume.load(std::memory_order_relaxed); }
// The output volume scales plain inputs through scale, ramped from their previous gains, and curve
// inputs through curveOutputRamp.
void VNMixerAudioUnit::setVolume(float volume) { m_volume.store(volume, std::memory_order_relaxed); }
bool VNMixerAudioUnit::isMeteringEnabled() const { return m_metering.load(std::memory_order_relaxed); }
void VNMixerAudioUnit::setMeteringEnabled(bool enabled) { m_metering.store(enabled, std::memory_order_relaxed); }

float VNMixerAudioUnit::postAveragePowerLeft() const
{
    return initialized() ? m_outputMeters[0].averageDecibels() : kSilenceDecibels;
}

float VNMixerAudioUnit::postAveragePowerRight() const
{
    // A mono output reads its one channel on both sides.
    const size_t side = outputStreamFormat()->channelsPerFrame >= 2 ? 1 : 0;
    return initialized() ? m_outputMeters[side].averageDecibels() : kSilenceDecibels;
}

// The same pan laws mixInput applies: constant power for one channel, balance for more.
void VNMixerAudioUnit::panGains(float pan, uint32_t channels, float& left, float& right)
{
    if (channels == 1)
        monoPanGains(pan, left, right);
    else
        balanceGains(pan, left, right);
}
