#pragma once

// Writes float audio into a file of one of the renderer's file types, through
// libavformat and libavcodec; a WAVE file of one or two channels by a writer of our own
// (WaveFileWriter), the same file without loading FFmpeg. Synchronous: append() returns
// once its samples are encoded and handed to the file. One thread at a time.
//
//   'WAVE', 'MPG3'  WAV, unsigned 8-bit, 16-bit, 24-bit or 32-bit float samples
//   'AIFF'          AIFF, signed 8/16/24-bit big-endian; 32-bit float as AIFF-C 'fl32'
//   'AIFC'          AIFF-C, IMA ADPCM
//   'caff'          CAF, Apple Lossless (16-bit; 24-bit for 24 and 32)
//   'm4af', 'mp4f'  M4A or MPEG-4, AAC
//   '3gp2', '3gpp', 'amrf'  AMR-NB, where this FFmpeg has an encoder for it
// Any other code, or a code whose encoder this FFmpeg lacks, is refused at creation
// with an "unsupported type" error. The bits are the session's sample format.

#include "AudioTypes.h"
#include "Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>

// Four-character file type codes of the renderer.
inline constexpr uint32_t kAudioFileWAVEType = fourCharCode("WAVE");
inline constexpr uint32_t kAudioFileMP3Type = fourCharCode("MPG3");
inline constexpr uint32_t kAudioFileAIFFType = fourCharCode("AIFF");
inline constexpr uint32_t kAudioFileAIFCType = fourCharCode("AIFC");
inline constexpr uint32_t kAudioFileCAFType = fourCharCode("caff");
inline constexpr uint32_t kAudioFileM4AType = fourCharCode("m4af");
inline constexpr uint32_t kAudioFileMPEG4Type = fourCharCode("mp4f");
inline constexpr uint32_t kAudioFile3GP2Type = fourCharCode("3gp2");
inline constexpr uint32_t kAudioFile3GPType = fourCharCode("3gpp");
inline constexpr uint32_t kAudioFileAMRType = fourCharCode("amrf");

// The "unsupported type" error: Cocoa domain, this code (a feature not supported).
inline constexpr int kAudioFileWriterUnsupportedType = 3328;

class AudioStreamEncoder;
class MediaFileOutput;
class WaveFileWriter;

class AudioFileWriter {
public:
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Creates the file with its header; null with the reason, and no file left behind.
    static std::unique_ptr<AudioFileWriter> create(const std::filesystem::path& url, uint32_t fileType,
        uint32_t sampleRate, uint32_t channels, int32_t bitsPerSample, Error* error);

    // `frames` frames of float samples, `channels` buffers.
    bool append(const float* const* samples, uint32_t frames, Error* error);

    // Where the file's samples can be made apart from writing them (a WAVE file): the
    // bytes of a frame that encode() makes; else 0, and append() is the only way in.
    size_t encodedFrameBytes() const;
    // Converts frames into the file's samples; touches nothing of the writer's, so any
    // number of threads may encode at once.
    void encode(const float* const* samples, size_t frames, uint8_t* out) const;
    // Appends frames that encode() made.
    bool appendEncoded(const uint8_t* bytes, size_t frames, Error* error);
    // Encodes what is buffered, writes the trailer and closes the file. Once only.
    bool finish(Error* error);

private:
    AudioFileWriter();
    std::unique_ptr<MediaFileOutput> m_output;
    std::unique_ptr<AudioStreamEncoder> m_audio;
    std::unique_ptr<WaveFileWriter> m_wave; // a WAVE file, instead of the two above
    bool m_finished = false;
};
