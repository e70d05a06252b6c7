/*
 * Slows or speeds the provider's audio by running it through a variable-rate SoX resampler, and
 * bypasses that resampler entirely whenever the speed is exactly 1. Resamplers are warmed with
 * silence across the speed range before use and kept on a shared shelf keyed by channel count.
 * prepareRender takes a resampler from the shelf, or asks to be lent one, and releaseRender hands
 * it back. render pulls fixed-size blocks from the provider into a cache and offers the resampler
 * only as much input as the requested output needs. flush feeds the resampler silence, so that a
 * later departure from speed 1 starts clean.
 */
#include "VNVarispeedAudioUnit.h"

#include "VNWarmShelf.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Silence handed to the resampler at each speed of the warm-up, in largest blocks
// of output: enough for it to have made every buffer it will need.
constexpr int kWarmUpBlocks = 8;
// The speeds reach both ends of the 0.25..4 range and jump between far-apart values, so the ratio
// changes are exercised as well as the fixed rates; the list ends at 1, the speed a unit starts
// at.
constexpr double kWarmUpSpeeds[] = { 1.0, 4.0, 0.25, 2.0, 0.5, 3.0, 0.75, 4.0, 1.0 };

// Warm resamplers kept for the next unit with as many channels.
constexpr size_t kShelved = 2;

// Lets unique_ptr free a resampler with soxr_delete, so any early return in the warm-up frees it.
struct Delete {
    void operator()(soxr* resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<soxr, Delete>;

// A resampler for `channels` through which silence has passed across the speed range;
// null when it cannot be made or `stop` is raised meanwhile.
Resampler makeWarmResampler(uint32_t channels, const std::atomic<bool>& stop)
{
    // Planar 32-bit float in and out, matching the per-channel float buffers the unit renders
    // from.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // In variable-rate mode the rates given here are the largest input-to-output ratio.
    Resampler resampler(soxr_create(VNVarispeedAudioUnit::kFastest, 1.0, channels, &error, &io, &quality, &runtime));
    // Returns null when soxr_create fails, whether it gave back no object or reported an error.
    if (!resampler || error)
        return nullptr;
    const std::vector<float> silence(kVNMaximumFramesPerSlice);
    std::vector<std::vector<float>> scratch(channels, std::vector<float>(kVNMaximumFramesPerSlice));
    const float* zeros[AudioBufferList::kMaxBuffers];
    float* outputs[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < channels; ++c) {
        zeros[c] = silence.data();
        outputs[c] = scratch[c].data();
    }
    // A non-null error from soxr_set_io_ratio, or a raised stop, abandons the warm-up and frees
    // the resampler.
    for (double speed : kWarmUpSpeeds) {
        if (stop.load(std::memory_order_relaxed) || soxr_set_io_ratio(resampler.get(), speed, kVNMaximumFramesPerSlice))
            return nullptr;
        for (int block = 0; block < kWarmUpBlocks; ++block) {
            uint64_t made = 0;
            // Each block is filled in as many process calls as it takes; three calls in a row that
            // neither consume nor produce frames end the block, so this loop cannot spin.
            for (int idle = 0; made < kVNMaximumFramesPerSlice && idle < 3;) {
                const uint64_t offered = std::min<uint64_t>(
                    kVNMaximumFramesPerSlice, uint64_t(std::ceil(double(kVNMaximumFramesPerSlice - made) * speed)) + 1);
                size_t used = 0, done = 0;
                soxr_process(resampler.get(), zeros, offered, &used, outputs, kVNMaximumFramesPerSlice - made, &done);
                made += done;
                idle = (used == 0 && done == 0) ? idle + 1 : 0;
            }
        }
    }
    if (soxr_error(resampler.get()))
        return nullptr;
    return resampler;
}

using Shelf = VNWarmShelf<uint32_t, Resampler>;

Shelf& shelf()
{
    // Built on first use as a function-local static; it shelves at most kShelved warm resamplers,
    // each made by makeWarmResampler.
    static Shelf shelf(&makeWarmResampler, kShelved);
    return shelf;
}

} // namespace

VNVarispeedAudioUnit::VNVarispeedAudioUnit() = default;

// Returns any held or lent resampler to the shelf, so a unit destroyed without uninitializing
// still gives it back.
VNVarispeedAudioUnit::~VNVarispeedAudioUnit() { releaseRender(); }

// ---- Parameters ------------------------------------------------------------------------------

void VNVarispeedAudioUnit::setRate(float rate)
{
    // NaN maps to 1. Every other value is clamped, so -∞ becomes 0.25 and +∞ becomes 4.
    m_rate.store(std::isnan(rate) ? 1.0f : std::clamp(rate, kSlowest, kFastest), std::memory_order_relaxed);
}

void VNVarispeedAudioUnit::setCents(int32_t cents)
{
    m_cents.store(std::clamp(cents, -kCentsRange, kCentsRange), std::memory_order_relaxed);
}

double VNVarispeedAudioUnit::speed() const
{
    // The cents scale the rate, and the product is clamped again. For example, rate 2 with 1200
    // cents gives 4; rate 4 with 1200 cents gives 8, held to 4; rate 1 with -1200 cents gives 0.5.
    return std::clamp(double(rate()) * std::exp2(double(cents()) / 1200.0), double(kSlowest), double(kFastest));
}

bool VNVarispeedAudioUnit::setParameter(uint32_t index, float value)
{
    if (index == 0)
        setCents(std::isfinite(value) ? int32_t(std::clamp(value, -float(kCentsRange), float(kCentsRange))) : 0);
    else if (index == 1)
        setRate(value);
    // Every index is reported as accepted, including ones that change nothing.
    return true;
}

float VNVarispeedAudioUnit::parameterValue(uint32_t index) const
{
    return index == 0 ? float(cents()) : index == 1 ? rate() : 0.0f;
}

// ---- Life cycle ---------------------------------------------------------------------------------

bool VNVarispeedAudioUnit::prepareRender()
{
    if (!m_resampled.allocate(inputChannels(), kVNMaximumFramesPerSlice * sizeof(float))
        || !m_silence.allocate(1, kVNMaximumFramesPerSlice * sizeof(float)))
        return false;
    m_resamplerChannels = inputChannels();
    for (uint32_t c = 0; c < inputChannels(); ++c)
        std::memset(floatInput(c), 0, kVNMaximumFramesPerSlice * sizeof(float));
    m_frameSize = m_framesInCache = m_cacheOffset = 0;
    m_resampling = false;
    // The test is exact equality, so a speed of 1.0001 already takes a resampler from the shelf
    // now.
    if (speed() == 1.0) {
        // It renders nothing through a resampler until the speed leaves 1: one arrives
        // meanwhile.
        shelf().lend(m_resamplerChannels, &m_arrivingResampler);
        m_lent = true;
        return true;
    }
    // release() moves ownership of the raw pointer into m_varispeedUnit. releaseRender wraps it in
    // a Resampler again when it goes back to the shelf.
    m_varispeedUnit = shelf().take(m_resamplerChannels).release();
    if (!m_varispeedUnit)
        return false;
    // What an earlier unit left in it goes: it starts from silence at speed 1.
    flush();
    return true;
}

void VNVarispeedAudioUnit::prepareAhead(uint32_t channels)
{
    if (channels > 0 && channels <= AudioBufferList::kMaxBuffers)
        shelf().prepareAhead(channels);
}

void VNVarispeedAudioUnit::letGoOfPreparedResamplers() { shelf().clear(); }

void VNVarispeedAudioUnit::releaseRender()
{
    // The lend is withdrawn first. After that, any resampler that had already arrived but was
    // never taken by render is put back on the shelf.
    if (std::exchange(m_lent, false))
        shelf().withdraw(&m_arrivingResampler);
    if (soxr* arrived = m_arrivingResampler.exchange(nullptr, std::memory_order_acquire))
        shelf().put(m_resamplerChannels, Resampler(arrived));
    if (m_varispeedUnit)
        shelf().put(m_resamplerChannels, Resampler(std::exchange(m_varispeedUnit, nullptr)));
    m_resampled.release();
    m_silence.release();
}

void VNVarispeedAudioUnit::flush() noexcept
{
    m_speedInUse = 1.0;
    // A transition length of 0 makes the ratio 1 take effect at once, with no glide.
    soxr_set_io_ratio(m_varispeedUnit, m_speedInUse, 0);
    const float* zeros[AudioBufferList::kMaxBuffers];
    float* outputs[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < inputChannels(); ++c) {
        zeros[c] = m_silence.floats(0);
        outputs[c] = m_resampled.floats(c);
    }
    // Twice what it delays by, and a block besides: every old sample has come out.
    const auto needed = uint64_t(2.0 * std::max(soxr_delay(m_varispeedUnit), 0.0)) + kVNMaximumFramesPerSlice;
    for (uint64_t fed = 0; fed < needed;) {
        size_t used = 0, done = 0;
        soxr_process(m_varispeedUnit, zeros, kVNMaximumFramesPerSlice, &used, outputs, kVNMaximumFramesPerSlice, &done);
        // Stops as soon as a call makes no progress, so a stalled resampler cannot hold the render
        // thread.
        if (used == 0 && done == 0)
            break;
        fed += used;
    }
    // Provider frames cached before the flush are dropped; the next render pulls afresh.
    m_framesInCache = m_cacheOffset = 0;
    m_resampling = false;
}

bool VNVarispeedAudioUnit::start()
{
    if (!VNEffectAudioUnit::start())
        return false;
    // The time stamp handed to provider pulls restarts at sample time 0, and the block size is
    // chosen again by the next render.
    m_timestamp = AudioTimeStamp {};
    m_timestamp.flags = kAudioTimeStampSampleTimeValid;
    m_frameSize = m_framesInCache = m_cacheOffset = 0;
    // A resampler left in use by an earlier run could still hold that run's audio, so it is
    // emptied; when the last render bypassed it, it is already clean.
    if (m_varispeedUnit && m_resampling)
        flush();
    return true;
}

// ---- Rendering ------------------------------------------------------------------------------------

VNStatus VNVarispeedAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    VNStatus status;
    // When the base class handles the cycle itself, its status is returned and nothing is
    // resampled.
    if (renderHandled(ioData, frames, timestamp, flags, &status))
        return status;
    const double speed = this->speed();
    if (speed == 1.0) {
        // Returning to speed 1 empties the resampler now, so the next departure from 1 starts from
        // silence.
        if (m_resampling)
            flush();
        return renderBypassed(ioData, frames, timestamp, flags);
    }
    if (!m_varispeedUnit) {
        // Until its resampler arrives the unit plays at speed 1.
        m_varispeedUnit = m_arrivingResampler.exchange(nullptr, std::memory_order_acquire);
        if (!m_varispeedUnit)
            return renderBypassed(ioData, frames, timestamp, flags);
        flush();
    }
    m_resampling = true;
    VNDenormalScope denormals;
    // Fixed by the first resampled cycle. Later cycles of another size still pull blocks of this
    // size.
    if (m_frameSize == 0)
        m_frameSize = frames; // every provider pull asks for this many frames

    if (speed != m_speedInUse) {
        // The new ratio is reached gradually over this cycle's frames rather than as a step.
        soxr_set_io_ratio(m_varispeedUnit, speed, size_t(frames)); // glides across this cycle
        m_speedInUse = speed;
    }
    const uint32_t channels = inputChannels();
    uint64_t produced = 0;
    // Pulls a fresh provider block whenever the cache is empty. Three passes in a row with no
    // progress end the loop, and the shortfall is zero-filled below.
    for (int idle = 0; produced < frames && idle < 3;) {
        if (m_framesInCache == 0) {
            pullFloatInput(m_frameSize, &m_timestamp, *flags);
            m_timestamp.sampleTime += double(m_frameSize);
            m_framesInCache = m_frameSize;
            m_cacheOffset = 0;
        }
        const float* inputs[AudioBufferList::kMaxBuffers];
        float* outputs[AudioBufferList::kMaxBuffers];
        for (uint32_t c = 0; c < channels; ++c) {
            inputs[c] = floatInput(c) + m_cacheOffset;
            outputs[c] = m_resampled.floats(c) + produced;
        }
        // Only the input this output needs: what the resampler holds beyond it would grow its queues.
        const uint64_t needed = uint64_t(std::ceil(double(frames - produced) * speed)) + 1;
        size_t used = 0, made = 0;
        soxr_process(
            m_varispeedUnit, inputs, std::min(m_framesInCache, needed), &used, outputs, frames - produced, &made);
        m_cacheOffset += used;
        m_framesInCache -= used;
        produced += made;
        idle = (used == 0 && made == 0) ? idle + 1 : 0;
    }
    const float* resampled[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < channels; ++c) {
        // Any output the resampler did not produce this cycle goes out as silence rather than
        // stale samples.
        std::fill(m_resampled.floats(c) + produced, m_resampled.floats(c) + frames, 0.0f);
        resampled[c] = m_resampled.floats(c);
    }
    mapToOutput(resampled, channels, frames);
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return writeFloatOutput(ioData, frames);
}
