#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The instrument of music tracks: a 64-voice sampler loaded with one sound kit,
// played two ways:
// - pads (main thread): startNote/stopNote queue the note for the next render cycle
//   and send it downstream as a MIDI unit message, so an armed music recorder records it;
// - the music track that is its provider: while the instrument pulls it, the track's
//   MIDI messages start and stop notes at their own frames of the cycle being rendered
//   and go no further downstream.
//
// A kit that cannot be found or opened does not stop the graph: the instrument still
// initialises, pulls its track, renders silence and refuses notes (logged once per kit).
// Changing the kit sends the re-initialisation message downstream; the graph rebuilt on
// it opens the new kit.
//
// Threads: setSoundKit and the life cycle on the control thread (or the queue that
// opens a session); startNote/stopNote on one thread at a time (the main thread), the
// pad queues being single-producer rings; render and track messages on the render thread.

#include "KRPadInstrument.h"
#include "SpscQueue.h"
#include "VNAudioUnit.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class VNSamplerAudioUnit;

class DLMIDIAudioUnit : public VNAudioUnit, public KRPadInstrument {
public:
    static constexpr uint32_t kPolyphony = 64;
    static constexpr const char* kDefaultSoundKit = "703B8AB7-16CD-4251-911D-F95827E46057";

    DLMIDIAudioUnit();
    ~DLMIDIAudioUnit() override;

    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    void setOutputStreamFormat(const StreamDescription* format) override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override;

    // Pads. Main thread.
    void startNote(uint32_t note, uint32_t velocity) override;
    void stopNote(uint32_t note) override;

    // The kit's identifier: a registry identifier, or the name of a stored loop's folder
    // (containing ".vnloop"). An identifier that is not one plain path component is refused.
    void setSoundKit(const std::string& identifier);
    const std::string& soundKit() const { return m_soundKitIdentifier; }
    // The folder an identifier resolves to, or none.
    static std::optional<std::filesystem::path> folderOfSoundKit(const std::string& identifier);
    // The content module whose registry holds the instrument's kits
    // (KRSoundKitStorage::kInstrumentModule).
    static std::string kitModule();

    const std::array<uint8_t, 16>& padMap() const override { return m_padMap; }
    void setPadMap(const std::array<uint8_t, 16>& map) { m_padMap = map; }
    std::string pluginName() const { return "dlmidi"; }
    static std::filesystem::path documentDirectory();

    const std::shared_ptr<VNSamplerAudioUnit>& sampler() const { return m_sampler; }
    // True when initialised with a playable kit.
    bool hasPlayableKit() const { return m_samplerReady; }
    // The kit, once initialised without it.
    std::string unplayableContent() const override;
    // Pad notes dropped because the queue was full (any thread).
    uint64_t droppedPadNotes() const { return m_droppedPadNotes.load(std::memory_order_relaxed); }

private:
    void queue(uint8_t status, uint32_t note, uint32_t velocity);

    std::shared_ptr<VNSamplerAudioUnit> m_sampler;
    std::string m_soundKitIdentifier;
    // Pad notes in the order played: status << 16 | note << 8 | velocity.
    SpscQueue<uint32_t> m_pendingPadNotes { 512 };
    std::array<uint8_t, 16> m_padMap {};
    std::atomic<uint64_t> m_droppedPadNotes { 0 };
    bool m_samplerReady = false;
    bool m_loggedUnplayableKit = false;
};
