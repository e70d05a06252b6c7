/*
 * Wraps a VN3DMixerAudioUnit as a user-facing effect with nine normalised parameters. The values
 * are kept in a map and converted into mixer settings. prepareRender builds the chain delegating
 * unit -> demux -> mixer, attaching one mixer input per source channel, and then applies the
 * stored values again. render hands the pull to the mixer, which reaches the provider through
 * audioUnit. releaseRender drops the whole chain, so every initialize starts from a new mixer.
 */
#include "VN3DReverbAudioUnit.h"

#include "UserDefaults.h"
#include "VNDelegatingAudioUnit.h"
#include "VNDemuxAudioUnit.h"

namespace {

// A description counts as set when either its format ID or its sample rate is non-zero.
bool hasFormat(const StreamDescription& format) { return format.formatID != 0 || format.sampleRate != 0; }

} // namespace

VN3DReverbAudioUnit::VN3DReverbAudioUnit()
    : m_mixer(std::make_shared<VN3DMixerAudioUnit>(true))
{
    // Seeds the map from the mixer's defaults, normalised. The mixer exists but is not initialized
    // here; its input parameters are already present for every input, so setting inputs 0 and 1
    // works before anything is attached. For example, the room type reads back as 3 / 12 = 0.25.
    for (uint32_t index = 0; index < kParameterCount; ++index)
        setParameter(index, loadParameterValue(index));
    UserDefaults& defaults = UserDefaults::standard();
    // Only runs while the user default is unset, and it writes the default afterwards, so later
    // reverbs skip this block.
    if (!defaults.boolForKey(KRReverbHasParameterSetDefault)) {
        setParameter(0, 1.0f);
        setParameter(5, 0.7f);
        setParameter(3, 0.4f);
        setParameter(6, 0.4f);
        defaults.setBool(KRReverbHasParameterSetDefault, true);
        defaults.synchronize();
    }
}

VN3DReverbAudioUnit::~VN3DReverbAudioUnit()
{
    if (initialized())
        uninitialize();
}

std::shared_ptr<VNEffectAudioUnit> VN3DReverbAudioUnit::makeFresh() const
{
    return std::make_shared<VN3DReverbAudioUnit>();
}

// ---- Parameters -----------------------------------------------------------------------------

bool VN3DReverbAudioUnit::setParameter(uint32_t index, float value)
{
    // The value is stored before the index is checked, so any index reads back through
    // parameterValue, including indices handed on to the base class.
    m_parameters[index] = value;
    if (index >= kParameterCount)
        return VNEffectAudioUnit::setParameter(index, value);
    applyParameter(index, value);
    return true;
}

void VN3DReverbAudioUnit::applyParameter(uint32_t index, float v)
{
    // Between releaseRender and the next prepareRender there is no mixer, so only the map changes.
    if (!m_mixer)
        return; // applied again at the next initialize
    VN3DMixerAudioUnit& mixer = *m_mixer;
    switch (index) {
    // Blend is applied only to inputs 0 and 1, the two channels placed left and right. A source
    // with more channels keeps the mixer's default blend on its further inputs.
    case 0:
        mixer.setBlend(100.0f * v, 0);
        mixer.setBlend(100.0f * v, 1);
        break;
    case 1:
        mixer.setReverbGain(80.0f * v - 40.0f);
        break;
    case 2:
        mixer.setObstruction(100.0f * v - 100.0f, 0);
        mixer.setObstruction(100.0f * v - 100.0f, 1);
        break;
    case 3:
        mixer.setOcclusion(100.0f * v - 100.0f, 0);
        mixer.setOcclusion(100.0f * v - 100.0f, 1);
        break;
    case 4:
        mixer.setFilterFrequency(19990.9f * v + 10.0f);
        break;
    case 5:
        // Example: v = 0.7 gives 3.95 * 0.7 + 0.05 = 2.815 octaves, the mixer's default bandwidth.
        mixer.setFilterBandwidth(float(double(3.95f * v) + 0.05));
        break;
    case 6:
        mixer.setFilterGain(36.0f * v - 18.0f);
        break;
    case 8:
        mixer.setDryLevel(v);
        break;
    default: // the room type is only kept
        break;
    }
}

float VN3DReverbAudioUnit::parameterValue(uint32_t index) const
{
    auto found = m_parameters.find(index);
    return found != m_parameters.end() ? found->second : 0.0f;
}

float VN3DReverbAudioUnit::loadParameterValue(uint32_t index) const
{
    if (!m_mixer)
        return 0.0f;
    const VN3DMixerAudioUnit& mixer = *m_mixer;
    switch (index) {
    case 0:
        // Input 0 stands for both inputs because applyParameter always writes the same value to
        // inputs 0 and 1.
        return mixer.blendOfInput(0) / 100.0f;
    case 1:
        return (mixer.reverbGain() + 40.0f) / 80.0f;
    case 2:
        return (mixer.obstructionOfInput(0) + 100.0f) / 100.0f;
    case 3:
        return (mixer.occlusionOfInput(0) + 100.0f) / 100.0f;
    case 4:
        return (mixer.filterFrequency() - 10.0f) / 19990.0f;
    case 5:
        return (mixer.filterBandwidth() - 0.05f) / 3.95f;
    case 6:
        return (mixer.filterGain() + 18.0f) / 36.0f;
    case 7:
        return float(mixer.roomType()) / 12.0f;
    case 8:
        return mixer.dryLevel();
    default:
        return VNEffectAudioUnit::parameterValue(index);
    }
}

// ---- Life cycle -------------------------------------------------------------------------------

bool VN3DReverbAudioUnit::prepareRender()
{
    // Without a provider there is no source format to split, so initialization fails.
    if (!m_provider)
        return false;
    if (!m_mixer)
        m_mixer = std::make_shared<VN3DMixerAudioUnit>(true);
    const StreamDescription& source = *m_provider->outputStreamFormat();
    // When no output format was set, the unit adopts the source format, and the mixer then renders
    // in it.
    if (!hasFormat(*outputStreamFormat()))
        setOutputStreamFormat(&source);
    const uint32_t channels = source.channelsPerFrame;
    // Each source channel needs its own mixer input, so a count of zero or one beyond the
    // buffer-list limit is refused.
    if (channels < 1 || channels > AudioBufferList::kMaxBuffers)
        return false;
    StreamDescription split = source;
    split.channelsPerFrame = 1;
    // For interleaved input, a single-channel frame is one sample wide. Non-interleaved sizes are
    // already per channel.
    if (!source.isNonInterleaved())
        split.bytesPerFrame = split.bytesPerPacket = source.bitsPerChannel / 8;

    m_delegating = std::make_shared<VNDelegatingAudioUnit>();
    m_delegating->setDelegate(this);
    m_delegating->setOutputStreamFormat(&source);
    m_demux = std::make_shared<VNDemuxAudioUnit>();
    m_demux->setOutputStreamFormat(&split);
    if (!m_demux->attach(m_delegating))
        return false;
    for (uint32_t c = 0; c < channels; ++c) {
        // The same demux is attached once per channel, so mixer input c is the demux's c-th
        // connection.
        if (!m_mixer->attach(m_demux))
            return false;
    }
    m_mixer->setOutputStreamFormat(outputStreamFormat());
    if (!m_mixer->initialize())
        return false;
    // Placement is set after initialize so that it lands on the mixer's inputs as attached.
    // Distance 0.5 clamps to 1 and gives unity direct gain.
    for (uint32_t c = 0; c < channels; ++c) {
        m_mixer->setDistance(0.5f, c);
        m_mixer->setAzimuth(c == 0 ? -90.0f : c == 1 ? 90.0f : 0.0f, c);
    }
    // Iterates over a copy while setParameter writes each entry back into m_parameters.
    const std::map<uint32_t, float> stored = m_parameters;
    for (const auto& [index, value] : stored)
        setParameter(index, value);
    return true;
}

void VN3DReverbAudioUnit::releaseRender()
{
    if (m_mixer && m_mixer->initialized())
        m_mixer->uninitialize();
    m_mixer.reset(); // with the units around it; the next initialize builds them again
    m_demux.reset();
    m_delegating.reset();
}

bool VN3DReverbAudioUnit::start()
{
    // The mixer starts only after the base unit has started, and it stops before the base unit, in
    // reverse order.
    if (!VNEffectAudioUnit::start())
        return false;
    if (m_mixer)
        m_mixer->start();
    return true;
}

void VN3DReverbAudioUnit::stop()
{
    if (m_mixer)
        m_mixer->stop();
    VNEffectAudioUnit::stop();
}

// ---- Rendering ---------------------------------------------------------------------------------

VNStatus VN3DReverbAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // Bypass and a missing provider pass the input through unchanged instead of reporting an
    // error.
    if (bypassed() || !m_provider)
        return renderBypassed(ioData, frames, timestamp, flags);
    if (!initialized() || !m_mixer)
        return kVNAudioUnitErr_Uninitialized;
    // The mixer pulls each input through the demux, which pulls the delegating unit, which calls
    // audioUnit below.
    return m_mixer->render(ioData, frames, timestamp, flags);
}

VNStatus VN3DReverbAudioUnit::audioUnit(VNDelegatingAudioUnit*, AudioBufferList* ioData, uint64_t frames,
    const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // With no provider, the delegating unit reports silence with status 0 rather than failing the
    // mixer's pull.
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    return pull(*m_provider, ioData, frames, timestamp, flags); // the mixer cleans what it takes in
}

const StreamDescription* VN3DReverbAudioUnit::audioUnitOutputStreamFormat(VNDelegatingAudioUnit*) const
{
    // Falls back to this unit's own output format when there is no provider.
    return m_provider ? m_provider->outputStreamFormat() : outputStreamFormat();
}
