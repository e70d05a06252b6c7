#include "VNPitchAudioUnit.h"

#include "VNWarmShelf.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

using RubberBand::RubberBandStretcher;

namespace {

constexpr RubberBandStretcher::Options kOptions = RubberBandStretcher::OptionProcessRealTime
    | RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionPitchHighConsistency
    | RubberBandStretcher::OptionChannelsTogether;

double scaleOf(int32_t cents) { return std::exp2(double(cents) / 1200.0); }

// Pitches the warm-up passes through, cents: the whole range and back. One largest
// block at each is enough: the stretcher makes what a pitch needs with the first
// output at it, and nothing for later blocks.
constexpr int32_t kWarmUpPitches[] = { 0, 2400, -2400, 1200, -1200, 700, 0 };

// Cycles of provider pulls a render may make before it gives up waiting for output.
constexpr int kMaximumPulls = 16;

// Warm stretchers kept for the next unit of their format.
constexpr size_t kShelved = 2;

struct StretcherFormat {
    size_t rate;
    uint32_t channels;
    bool operator==(const StretcherFormat&) const = default;
};

// A stretcher for `format` through which silence has passed at every pitch, so that it
// has made all it will need; null when it cannot be made or `stop` is raised meanwhile.
std::unique_ptr<RubberBandStretcher> makeWarmStretcher(StretcherFormat format, const std::atomic<bool>& stop)
{
    std::unique_ptr<RubberBandStretcher> stretcher;
    try {
        stretcher = std::make_unique<RubberBandStretcher>(format.rate, format.channels, kOptions, 1.0, 1.0);
    } catch (...) {
        return nullptr;
    }
    stretcher->setMaxProcessSize(kVNMaximumFramesPerSlice);
    const std::vector<float> silence(kVNMaximumFramesPerSlice);
    std::vector<std::vector<float>> scratch(format.channels, std::vector<float>(kVNMaximumFramesPerSlice));
    const float* zeros[AudioBufferList::kMaxBuffers];
    float* outputs[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < format.channels; ++c) {
        zeros[c] = silence.data();
        outputs[c] = scratch[c].data();
    }
    for (int32_t cents : kWarmUpPitches) {
        if (stop.load(std::memory_order_relaxed))
            return nullptr;
        stretcher->setPitchScale(scaleOf(cents));
        stretcher->process(zeros, kVNMaximumFramesPerSlice, false);
        while (stretcher->available() > 0)
            stretcher->retrieve(outputs, std::min<size_t>(stretcher->available(), kVNMaximumFramesPerSlice));
    }
    return stretcher;
}

using Shelf = VNWarmShelf<StretcherFormat, std::unique_ptr<RubberBandStretcher>>;

Shelf& shelf()
{
    static Shelf shelf(&makeWarmStretcher, kShelved);
    return shelf;
}

} // namespace

VNPitchAudioUnit::VNPitchAudioUnit() = default;

VNPitchAudioUnit::~VNPitchAudioUnit() { giveBackStretcher(); }

void VNPitchAudioUnit::prepareAhead(double rate, uint32_t channels)
{
    if (rate >= 1000.0 && rate <= 1.0e6 && channels > 0 && channels <= AudioBufferList::kMaxBuffers)
        shelf().prepareAhead({ size_t(rate), channels });
}

void VNPitchAudioUnit::letGoOfPreparedStretchers() { shelf().clear(); }

void VNPitchAudioUnit::giveBackStretcher()
{
    const StretcherFormat format { m_stretcherRate, m_stretcherChannels };
    if (std::exchange(m_lent, false))
        shelf().withdraw(&m_arrivingStretcher);
    if (RubberBandStretcher* arrived = m_arrivingStretcher.exchange(nullptr, std::memory_order_acquire))
        shelf().put(format, std::unique_ptr<RubberBandStretcher>(arrived));
    if (m_pitchUnit)
        shelf().put(format, std::move(m_pitchUnit));
}

void VNPitchAudioUnit::setPitch(int32_t cents)
{
    m_pitch.store(std::clamp(cents, -kCentsRange, kCentsRange), std::memory_order_relaxed);
}

bool VNPitchAudioUnit::setParameter(uint32_t index, float value)
{
    if (index != 0)
        return VNEffectAudioUnit::setParameter(index, value);
    setPitch(std::isfinite(value) ? int32_t(std::clamp(value, -float(kCentsRange), float(kCentsRange))) : 0);
    return true;
}

float VNPitchAudioUnit::parameterValue(uint32_t index) const
{
    return index == 0 ? float(pitch()) : VNEffectAudioUnit::parameterValue(index);
}

// ---- Life cycle ------------------------------------------------------------------------------

bool VNPitchAudioUnit::prepareRender()
{
    if (!m_shifted.allocate(inputChannels(), kVNMaximumFramesPerSlice * sizeof(float)))
        return false;
    const double rate = m_provider->outputStreamFormat()->sampleRate;
    if (!(rate >= 1000.0 && rate <= 1.0e6))
        return false;
    m_stretcherRate = size_t(rate);
    m_stretcherChannels = inputChannels();
    m_shifting = m_stale = false;
    if (pitch() == 0) {
        // It renders nothing through a stretcher until the pitch leaves 0: one arrives
        // meanwhile.
        shelf().lend({ m_stretcherRate, m_stretcherChannels }, &m_arrivingStretcher);
        m_lent = true;
        return true;
    }
    m_pitchUnit = shelf().take({ m_stretcherRate, m_stretcherChannels });
    if (!m_pitchUnit)
        return false;
    prime();
    return true;
}

// Control thread, and the render thread when pitch 0 is left: an empty stretcher at
// the current pitch, its start pad fed, its start delay to be dropped. Allocates
// nothing once the stretcher has been warmed up.
void VNPitchAudioUnit::prime()
{
    m_pitchUnit->reset();
    m_pitchInUse = pitch();
    m_pitchUnit->setPitchScale(scaleOf(m_pitchInUse));
    const float* zeros[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < inputChannels(); ++c) {
        std::memset(floatInput(c), 0, kVNMaximumFramesPerSlice * sizeof(float));
        zeros[c] = floatInput(c);
    }
    for (size_t pad = m_pitchUnit->getPreferredStartPad(); pad > 0;) {
        const size_t block = std::min<size_t>(pad, kVNMaximumFramesPerSlice);
        m_pitchUnit->process(zeros, block, false);
        pad -= block;
    }
    m_framesToDrop = m_pitchUnit->getStartDelay();
    m_stale = m_shifting = false;
}

void VNPitchAudioUnit::releaseRender()
{
    giveBackStretcher();
    m_shifted.release();
}

bool VNPitchAudioUnit::start()
{
    if (!VNEffectAudioUnit::start())
        return false;
    if (m_pitchUnit)
        prime();
    return true;
}

// ---- Rendering ----------------------------------------------------------------------------------

VNStatus VNPitchAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    VNStatus status;
    if (renderHandled(ioData, frames, timestamp, flags, &status))
        return status;
    const int32_t pitch = this->pitch();
    if (pitch == 0) {
        m_stale = m_stale || m_shifting;
        m_shifting = false;
        return renderBypassed(ioData, frames, timestamp, flags);
    }
    if (!m_pitchUnit) {
        // Until its stretcher arrives the unit plays at pitch 0.
        m_pitchUnit.reset(m_arrivingStretcher.exchange(nullptr, std::memory_order_acquire));
        if (!m_pitchUnit)
            return renderBypassed(ioData, frames, timestamp, flags);
        m_stale = true;
    }
    VNDenormalScope denormals;
    if (m_stale)
        prime();
    m_shifting = true;
    if (pitch != m_pitchInUse) {
        m_pitchUnit->setPitchScale(scaleOf(pitch));
        m_pitchInUse = pitch;
    }
    const uint32_t channels = inputChannels();
    float* shifted[AudioBufferList::kMaxBuffers];
    const float* inputs[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < channels; ++c)
        inputs[c] = floatInput(c);

    // Feed the provider's audio until this cycle's output (and what is still to be
    // dropped) is there.
    for (int pulls = 0; pulls < kMaximumPulls; ++pulls) {
        const int available = m_pitchUnit->available();
        if (available >= 0 && uint64_t(available) >= frames + m_framesToDrop)
            break;
        pullFloatInput(frames, timestamp, *flags);
        m_pitchUnit->process(inputs, frames, false);
        // Drop the start delay as it comes out.
        while (m_framesToDrop > 0 && m_pitchUnit->available() > 0) {
            for (uint32_t c = 0; c < channels; ++c)
                shifted[c] = m_shifted.floats(c);
            const size_t dropping = std::min<size_t>(
                { m_framesToDrop, size_t(m_pitchUnit->available()), size_t(kVNMaximumFramesPerSlice) });
            m_framesToDrop -= m_pitchUnit->retrieve(shifted, dropping);
        }
    }
    for (uint32_t c = 0; c < channels; ++c)
        shifted[c] = m_shifted.floats(c);
    const int available = m_pitchUnit->available();
    const size_t got = m_framesToDrop == 0 && available > 0
        ? m_pitchUnit->retrieve(shifted, std::min<size_t>(available, frames))
        : 0;
    for (uint32_t c = 0; c < channels; ++c)
        std::fill(shifted[c] + got, shifted[c] + frames, 0.0f);
    mapToOutput(shifted, channels, frames);
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return writeFloatOutput(ioData, frames);
}
