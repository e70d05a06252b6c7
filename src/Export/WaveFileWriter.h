#pragma once

// Writes float audio into a WAVE file of 8-bit unsigned, 16-bit or 24-bit signed PCM or
// 32-bit float samples without FFmpeg, which a command-line render would otherwise load
// (with every codec library it needs) to write a header and samples. The file is the one
// FFmpeg's WAV muxer writes, byte for byte, so that an export is the same file whichever
// wrote it: the extensible format above 16 bits or 48 kHz, a "fact" chunk for float, the
// INFO list naming the muxer's library, then the data; samples rounded to nearest and
// clipped as FFmpeg's converter does. One or two channels.
//
// The file is written beside the target and replaces it only when finished (as
// AtomicFileReplacement does). One thread at a time.

#include "AtomicFile.h"
#include "Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

class WaveFileWriter {
public:
    // Whether this writer writes the format (else the caller uses FFmpeg).
    static bool writes(uint32_t channels, int32_t bitsPerSample);
    // Creates the file with its header; null with the reason, and no file left behind.
    static std::unique_ptr<WaveFileWriter> create(
        const std::filesystem::path& url, uint32_t sampleRate, uint32_t channels, int32_t bitsPerSample, Error* error);
    ~WaveFileWriter();
    WaveFileWriter(const WaveFileWriter&) = delete;
    WaveFileWriter& operator=(const WaveFileWriter&) = delete;

    // `frames` frames of float samples, one buffer per channel.
    bool append(const float* const* samples, uint32_t frames, Error* error);

    // The file's bytes of one frame.
    size_t frameBytes() const { return size_t(m_channels) * uint32_t(m_bits) / 8; }
    // Converts `frames` frames into the file's samples at `out` (frameBytes() each), as
    // append() writes them. Touches nothing of the writer's, so a render on several
    // threads converts each block on the thread that rendered it.
    void encode(const float* const* samples, size_t frames, uint8_t* out) const;
    // Appends frames that encode() made.
    bool appendEncoded(const uint8_t* bytes, size_t frames, Error* error);
    // Fills in the sizes, syncs the file and puts it in place of the target. Once only.
    bool finish(Error* error);

private:
    WaveFileWriter(const std::filesystem::path& url, uint32_t channels, int32_t bits);
    bool write(const void* bytes, size_t count, Error* error);

    AtomicFileReplacement m_file;
    uint32_t m_channels;
    int32_t m_bits;
    uint64_t m_frames = 0;
    uint64_t m_dataStart = 0; // the offset of the data chunk's samples
    uint64_t m_factAt = 0; // the offset of the fact chunk's count; 0: none
    uint64_t m_flushedTo = 0; // where the file's writeback was last started
    std::vector<uint8_t> m_buffer; // one block of converted samples
    bool m_finished = false;
};
