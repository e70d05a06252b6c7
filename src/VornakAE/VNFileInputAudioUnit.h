#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A source that plays an audio file, optionally looping. `initialize` decodes the whole
// file (through the one decoder of the engine) into two raw channel files in the
// private temporary folder and maps them; rendering is then a copy from the mapped
// pages. `uninitialize` unmaps and deletes the channel files, so each initialisation
// decodes again.
//
// The output description must be set before `initialize` to non-interleaved linear
// PCM with two channels: it is the format the file is decoded to. A mono file plays
// on both channels.
//
// Threads: the control thread for everything but render; `loops` may be changed
// only while nothing renders. Render takes no lock: the mappings do not change while
// the unit is initialised.

#include "VNAudioUnit.h"

#include <cstdint>
#include <filesystem>
#include <memory>

class VNMemoryMappedFile;

class VNFileInputAudioUnit : public VNAudioUnit {
public:
    explicit VNFileInputAudioUnit(std::filesystem::path url);
    ~VNFileInputAudioUnit() override;

    // Decodes `source` into two new raw files at `left` and `right` in the output
    // description's format. On any failure (logged) neither file is left behind.
    bool readAudioFile(
        const std::filesystem::path& source, const std::filesystem::path& left, const std::filesystem::path& right);

    bool initialize() override;
    void uninitialize() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    void reset() { m_position = 0; }
    void stop() override;

    bool loops() const { return m_loops; }
    void setLoops(bool loops) { m_loops = loops; }
    const std::filesystem::path& url() const { return m_url; }
    // Two buffers pointing at the mapped channels while initialised.
    const AudioBufferList* audioBufferList() const { return &m_bufferList; }
    uint32_t frames() const { return m_frames; }

private:
    AudioBufferList m_bufferList {};
    uint32_t m_frames = 0;
    std::filesystem::path m_url;
    std::shared_ptr<VNMemoryMappedFile> m_leftChannelFile;
    std::shared_ptr<VNMemoryMappedFile> m_rightChannelFile;
    uint32_t m_position = 0; // bytes into each channel
    bool m_loops = false;
};
