/*
 * Turns pad presses and track MIDI into notes on a sampler loaded with one sound kit. setSoundKit
 * resolves an identifier to a folder, hands the sampler that kit or none, and asks downstream to
 * re-initialise. initialize records in m_samplerReady whether the sampler came up, and that flag
 * gates start, processMessage and render. Pad notes travel as packed words through
 * m_pendingPadNotes from startNote/stopNote to render, which drains them before pulling the
 * provider and rendering.
 */
#include "DLMIDIAudioUnit.h"

#include "KRSoundKitStorage.h"
#include "Localization.h"
#include "Log.h"
#include "Sandbox.h"
#include "VNSamplerAudioUnit.h"
#include "VNSoundKit.h"

#include <cstring>

namespace fs = std::filesystem;

DLMIDIAudioUnit::DLMIDIAudioUnit()
    : m_sampler(std::make_shared<VNSamplerAudioUnit>())
{
    m_sampler->setPolyphony(kPolyphony);
    // Pads 0 to 15 get notes 36 to 51: pad 0 plays 36, pad 15 plays 51.
    for (uint8_t pad = 0; pad < 16; ++pad)
        m_padMap[pad] = uint8_t(36 + pad);
}

DLMIDIAudioUnit::~DLMIDIAudioUnit()
{
    if (initialized())
        uninitialize();
}

std::string DLMIDIAudioUnit::kitModule() { return KRSoundKitStorage::kInstrumentModule; }

fs::path DLMIDIAudioUnit::documentDirectory() { return Sandbox::documents(); }

std::optional<fs::path> DLMIDIAudioUnit::folderOfSoundKit(const std::string& identifier)
{
    // The identifier comes from session files: it names one folder, nothing more.
    if (!VNSoundKit::isSafeIdentifier(identifier)) {
        if (!identifier.empty())
            logLine("Sound kit \"%s\" refused: a kit is named by one plain folder name", identifier.c_str());
        return std::nullopt;
    }
    // Loop folders live under documents/vnloop; every other identifier goes through the registry,
    // and no registry for the module gives none.
    if (identifier.find(".vnloop") != std::string::npos)
        return documentDirectory() / "vnloop" / identifier;
    if (auto storage = KRSoundKitStorage::storageForModule(kitModule()))
        return storage->pathOfItem(identifier);
    return std::nullopt;
}

void DLMIDIAudioUnit::setSoundKit(const std::string& identifier)
{
    // Setting the same identifier again sends no re-initialisation message and keeps the logged
    // flag.
    if (identifier == m_soundKitIdentifier)
        return;
    m_soundKitIdentifier = identifier;
    std::shared_ptr<VNSoundKit> kit;
    std::error_code ec;
    // An identifier that does not resolve, or whose folder is missing or cannot be checked, leaves
    // kit null, and that null replaces the old kit.
    if (const auto folder = folderOfSoundKit(identifier); folder && fs::exists(*folder, ec))
        kit = std::make_shared<VNSoundKit>(*folder);
    m_sampler->setSoundKit(std::move(kit));
    // Lets the next initialise log once for the new kit.
    m_loggedUnplayableKit = false;
    messageClients(KRAudioUnitMessageReinitialize, nullptr);
}

void DLMIDIAudioUnit::setOutputStreamFormat(const StreamDescription* format)
{
    VNAudioUnit::setOutputStreamFormat(format);
    m_sampler->setOutputStreamFormat(format);
}

bool DLMIDIAudioUnit::initialize()
{
    // An already initialised unit defers to the base and does not initialise the sampler again.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    // A sampler that fails does not fail the instrument; true is still returned.
    m_samplerReady = m_sampler->initialize();
    if (!m_samplerReady && !m_loggedUnplayableKit) {
        logLine("%s: sound kit \"%s\" cannot be played; the instrument stays silent", description().c_str(),
            m_soundKitIdentifier.c_str());
        m_loggedUnplayableKit = true;
    }
    return true;
}

std::string DLMIDIAudioUnit::unplayableContent() const
{
    if (!initialized() || m_samplerReady)
        return {};
    // Empty while uninitialised or while the kit plays.
    return formatString(localized("the sound kit \"%s\"").c_str(), m_soundKitIdentifier.c_str());
}

void DLMIDIAudioUnit::uninitialize()
{
    if (m_sampler->initialized())
        m_sampler->uninitialize();
    m_samplerReady = false;
    VNAudioUnit::uninitialize();
}

bool DLMIDIAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    // Nothing renders yet, so this thread may act as the queues' consumer.
    m_pendingPadNotes.drain([](uint32_t&) {});
    if (m_samplerReady && !m_sampler->start()) {
        // Undoes the base start so a failed start leaves the unit stopped.
        VNAudioUnit::stop();
        return false;
    }
    return true;
}

void DLMIDIAudioUnit::stop()
{
    if (m_sampler->running())
        m_sampler->stop();
    VNAudioUnit::stop();
}

void DLMIDIAudioUnit::queue(uint8_t status, uint32_t note, uint32_t velocity)
{
    // For example, startNote(38, 100) packs 0x90 << 16 | 38 << 8 | 100 = 0x902664; the note is
    // masked to 7 bits and the velocity to 8. A full queue drops the note and counts it.
    if (!m_pendingPadNotes.push(uint32_t(status) << 16 | (note & 0x7F) << 8 | (velocity & 0xFF)))
        m_droppedPadNotes.fetch_add(1, std::memory_order_relaxed);
}

void DLMIDIAudioUnit::startNote(uint32_t note, uint32_t velocity)
{
    queue(0x90, note, velocity);
    VNMIDIEvent event { { 0x90, uint8_t(note), uint8_t(velocity) }, 0 };
    messageClients(KRAudioUnitMessageMIDI, &event);
}

void DLMIDIAudioUnit::stopNote(uint32_t note)
{
    queue(0x80, note, 0);
    VNMIDIEvent event { { 0x80, uint8_t(note), 0 }, 0 };
    messageClients(KRAudioUnitMessageMIDI, &event);
}

VNStatus DLMIDIAudioUnit::processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit)
{
    if (message != KRAudioUnitMessageMIDI)
        return VNAudioUnit::processMessage(message, argument, sender, lastUnit);
    const auto* event = static_cast<const VNMIDIEvent*>(argument);
    if (event && m_samplerReady) {
        const uint8_t* bytes = event->bytes;
        // Only the high nibble of the status is checked, so any channel plays; every other status
        // is ignored.
        if ((bytes[0] >> 4) == 0x8)
            m_sampler->stopNote(bytes[1], 0);
        else if ((bytes[0] >> 4) == 0x9)
            m_sampler->startNote(bytes[1], event->offset, bytes[2]);
    }
    return 0; // played here; never forwarded
}

VNStatus DLMIDIAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // Read once so the drain and the final render agree within one cycle.
    const bool ready = m_samplerReady;
    // In the order played: a release and a new press of one pad in a cycle play again.
    m_pendingPadNotes.drain([&](uint32_t& word) {
        // Without a playable kit the queue is still emptied, so stale notes never pile up.
        if (!ready)
            return;
        if (word >> 16 == 0x90)
            m_sampler->startNote(uint8_t(word >> 8), 0, uint8_t(word));
        else
            m_sampler->stopNote(uint8_t(word >> 8), 0);
    });
    if (m_provider) {
        // The track renders for its messages; its samples are not used. It gets its own
        // list, so memory it hands out never becomes the sampler's output.
        AudioBufferList trackData = *ioData;
        // The provider gets a copy of the flags, so what it sets never reaches this unit's caller.
        uint32_t providerFlags = *flags;
        pull(*m_provider, &trackData, frames, timestamp, &providerFlags);
    }
    if (ready)
        return m_sampler->render(ioData, frames, timestamp, flags);
    // A format with no frame size is treated as 4 bytes, so 512 frames clear 2048 bytes per
    // buffer.
    const uint32_t bytesPerFrame = outputStreamFormat()->bytesPerFrame ? outputStreamFormat()->bytesPerFrame : 4;
    for (uint32_t b = 0; b < ioData->numberBuffers; ++b)
        if (ioData->buffers[b].data)
            std::memset(ioData->buffers[b].data, 0, size_t(frames) * bytesPerFrame);
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return 0;
}
