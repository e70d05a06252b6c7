#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Plays the slices of a sound kit as one-shot notes: each note takes a free voice (a
// buffer input pointed at the note's samples in the kit's mapped cache) and an owned
// mixer sums the voices. A started note plays its slice to the end; stopping a note
// only releases the note number. It has no provider; its owner (the instrument, the
// metronome) renders it and starts and stops its notes.
//
// Threads:
// - setSoundKit, setPolyphony and the life cycle on the control thread. A kit set
//   while the sampler is initialised is opened at the next initialize; until then new
//   notes are refused, and the kit in use stays open and mapped (voices may still play
//   from it) until uninitialize. A kit that is open in the sampler's format already
//   is played as it is and left open: its owner shares it between samplers.
// - startNote and render on the render thread (or the control thread while nothing
//   renders). stopNote from any thread: the note map is 128 atomics, so the note-offs
//   a seeking music track sends from the main thread are safe beside the render.
// - Nothing on the render path allocates, logs or locks.

#include "VNAudioUnit.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class VNBufferInputAudioUnit;
class VNMixerAudioUnit;
class VNSoundKit;

class VNSamplerAudioUnit : public VNAudioUnit {
public:
    static constexpr uint32_t kDefaultPolyphony = 16;

    VNSamplerAudioUnit();
    ~VNSamplerAudioUnit() override;

    // The kit notes will come from, used from the next initialize (which opens it).
    const std::shared_ptr<VNSoundKit>& soundKit() const { return m_soundKit; }
    void setSoundKit(std::shared_ptr<VNSoundKit> kit);
    uint32_t polyphony() const { return m_polyphony; }
    void setPolyphony(uint32_t polyphony) { m_polyphony = polyphony; }

    // Opens the kit in the sampler's output format (two non-interleaved channels), unless
    // it is open in it, and makes the voices; false without a kit or when it cannot be
    // opened.
    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Starts `note` `offset` frames into the next render cycle at volume
    // velocity x kit gain / 127^2. False when the note is already playing, no voice is
    // free or the kit does not map the note.
    bool startNote(uint8_t note, uint32_t offset, uint8_t velocity) noexcept;
    // Forgets `note`; its voice plays on to the end of the slice. The offset is unused.
    void stopNote(uint8_t note, uint32_t offset) noexcept;
    // Whether any voice plays: a render would sound. Any thread.
    bool sounding() const noexcept;

    // For tests and meters: voices, in mixer input order.
    const std::vector<std::shared_ptr<VNBufferInputAudioUnit>>& voices() const { return m_samplingChains; }
    const std::shared_ptr<VNMixerAudioUnit>& mixer() const { return m_mixerAudioUnit; }
    // The voice playing `note`, or -1.
    int voiceOfNote(uint8_t note) const { return m_playingNotes[note & 0x7F].load(std::memory_order_acquire); }

private:
    void forgetAllNotes();

    std::shared_ptr<VNMixerAudioUnit> m_mixerAudioUnit;
    std::vector<std::shared_ptr<VNBufferInputAudioUnit>> m_samplingChains;
    std::atomic<int16_t> m_playingNotes[128];
    std::shared_ptr<VNSoundKit> m_soundKit; // the kit set by the owner
    std::shared_ptr<VNSoundKit> m_openKit; // the kit opened at initialize, kept until uninitialize
    bool m_opensKit = false; // initialize opened m_openKit (it was not open in the sampler's format)
    std::atomic<const VNSoundKit*> m_playableKit { nullptr }; // what new notes read; null after a kit change
    uint32_t m_polyphony = kDefaultPolyphony;
};
