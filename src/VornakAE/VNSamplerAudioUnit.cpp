/*
 * Runs the sampler's life cycle and note handling. initialize opens the kit unless another owner
 * has it open in the same format, makes one buffer-input voice per polyphony slot and attaches
 * each to the owned mixer, whose render is the sampler's render. startNote takes the first voice
 * that is not running, points it at the note's slice and records the voice index in that note's
 * atomic slot; stopNote only clears the slot. m_playableKit is what the render thread reads: it is
 * published with release ordering after setup and nulled first on uninitialize or a kit change, so
 * new notes are refused while the kit or voices change.
 */
#include "VNSamplerAudioUnit.h"

#include "Log.h"
#include "VNBufferInputAudioUnit.h"
#include "VNMixerAudioUnit.h"
#include "VNSoundKit.h"

VNSamplerAudioUnit::VNSamplerAudioUnit()
    : m_mixerAudioUnit(std::make_shared<VNMixerAudioUnit>())
{
    // Sets every slot to -1, the mark of a note with no voice.
    forgetAllNotes();
}

VNSamplerAudioUnit::~VNSamplerAudioUnit()
{
    if (initialized())
        uninitialize();
}

void VNSamplerAudioUnit::forgetAllNotes()
{
    for (auto& voice : m_playingNotes)
        voice.store(-1, std::memory_order_relaxed);
}

void VNSamplerAudioUnit::setSoundKit(std::shared_ptr<VNSoundKit> kit)
{
    // Compared with the open kit rather than the set one: setting back the kit already open keeps
    // notes playable, and any other kit stops new notes until the next initialize opens it.
    if (kit != m_openKit)
        m_playableKit.store(nullptr, std::memory_order_release);
    m_soundKit = std::move(kit);
}

bool VNSamplerAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    const StreamDescription format = *outputStreamFormat();
    if (!m_soundKit) {
        VNAudioUnit::uninitialize();
        return false;
    }
    // A kit already open in this format is another owner's, played as it is and left
    // open: opening it again would unmap what its other samplers play.
    m_opensKit = !(m_soundKit->isOpen() && m_soundKit->outputStreamFormat() == format);
    if (m_opensKit) {
        m_soundKit->setOutputStreamFormat(format);
        if (!m_soundKit->open()) {
            VNAudioUnit::uninitialize();
            return false;
        }
    }
    m_openKit = m_soundKit;
    // Voices are pushed in the order they are attached, so a voice's index here is its mixer
    // input, which startNote passes to setVolumeAtOnce.
    for (uint32_t i = 0; i < m_polyphony; ++i) {
        auto voice = std::make_shared<VNBufferInputAudioUnit>();
        voice->setOutputStreamFormat(&format);
        m_samplingChains.push_back(voice);
        m_mixerAudioUnit->attach(voice);
    }
    m_mixerAudioUnit->setOutputStreamFormat(&format);
    forgetAllNotes();
    if (!m_mixerAudioUnit->initialize()) {
        // The full uninitialize rather than the base one, so the voices and the kit opened above
        // are undone too.
        uninitialize();
        return false;
    }
    // Stored last with release ordering, so a render thread that loads the kit with acquire also
    // sees the voices and the mixer set up.
    m_playableKit.store(m_openKit.get(), std::memory_order_release);
    return true;
}

void VNSamplerAudioUnit::uninitialize()
{
    // Cleared before anything is torn down, so startNote refuses new notes before the voices go
    // and the kit closes.
    m_playableKit.store(nullptr, std::memory_order_release);
    if (m_mixerAudioUnit->initialized())
        m_mixerAudioUnit->uninitialize();
    for (auto& voice : m_samplingChains)
        m_mixerAudioUnit->detach(voice.get());
    m_samplingChains.clear();
    forgetAllNotes();
    if (m_openKit) {
        // Only a kit this sampler opened is closed; a kit shared by another owner stays open and
        // mapped.
        if (m_opensKit)
            m_openKit->close();
        m_openKit.reset();
    }
    VNAudioUnit::uninitialize();
}

bool VNSamplerAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    forgetAllNotes();
    return m_mixerAudioUnit->start();
}

void VNSamplerAudioUnit::stop()
{
    m_mixerAudioUnit->stop();
    forgetAllNotes();
    VNAudioUnit::stop();
}

VNStatus VNSamplerAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    return m_mixerAudioUnit->render(ioData, frames, timestamp, flags);
}

bool VNSamplerAudioUnit::startNote(uint8_t note, uint32_t offset, uint8_t velocity) noexcept
{
    note &= 0x7F;
    // A note already holding a voice is not retriggered.
    if (m_playingNotes[note].load(std::memory_order_acquire) >= 0)
        return false;
    const VNSoundKit* kit = m_playableKit.load(std::memory_order_acquire);
    if (!kit)
        return false;
    size_t index = 0;
    // The first voice not running wins; a voice frees itself when it reaches the end of its slice.
    while (index < m_samplingChains.size() && m_samplingChains[index]->running())
        ++index;
    if (index == m_samplingChains.size())
        return false;
    AudioBufferList list;
    uint8_t gain = 127;
    uint32_t frames = 0;
    if (!kit->getAudioBufferList(&list, &frames, &gain, nullptr, note))
        return false;
    VNBufferInputAudioUnit& voice = *m_samplingChains[index];
    if (!voice.setAudioBuffer(&list, frames, false))
        return false;
    // Example: velocity 127 with kit gain 127 gives 16129 / 16129 = 1.0, and velocity 64 with gain
    // 127 gives about 0.504.
    m_mixerAudioUnit->setVolumeAtOnce(float(velocity) * float(gain) / 16129.0f, index);
    voice.startAtPositionOffset(offset);
    // The slot is written after the voice has started, so a reader that sees the index finds that
    // voice already set up.
    m_playingNotes[note].store(int16_t(index), std::memory_order_release);
    return true;
}

bool VNSamplerAudioUnit::sounding() const noexcept
{
    for (const auto& voice : m_samplingChains)
        if (voice->running())
            return true;
    return false;
}

void VNSamplerAudioUnit::stopNote(uint8_t note, uint32_t) noexcept
{
    // The voice keeps playing; only the mapping is cleared, so the same note can start again on
    // another free voice.
    m_playingNotes[note & 0x7F].store(-1, std::memory_order_release);
}
