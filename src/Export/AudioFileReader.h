#pragma once

// Reads an audio file from start to end as one client sample layout at the file's own
// rate, through FFmpeg: the packet loop and the frame converter every reader of audio
// shares (VNPacketDecoder, VNFrameConverter). The encoders use it for their sources.
// One thread at a time; allocates while it reads.
//
// Beside VNAudioFileDecoder (which pushes a whole file as float to a sink) because the
// encoders pull: fixed blocks at their own pace (1024 frames for LAME, s16 interleaved),
// the length the container declares before the first block (their progress), and
// opening apart from choosing the layout (their two first failure texts). The file is
// opened the same safe way, by VNOpenAudioInput. The channels and rate are announced
// before the first block, so a file whose shape changes mid-way is refused.

#include "Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>

enum class AudioSampleLayout {
    Int16Interleaved, // signed 16-bit, native order, channels interleaved in one buffer
    FloatPlanar, // 32-bit float, one buffer per channel
};

class AudioFileReader {
public:
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // Opens the file's best audio stream and its decoder; null with the reason.
    static std::unique_ptr<AudioFileReader> open(const std::filesystem::path& url, Error* error);

    // Chooses what read() delivers; a file of more than `maxChannels` channels is
    // mixed down to that many. Call once, before reading.
    bool setClientLayout(AudioSampleLayout layout, uint32_t maxChannels, Error* error);

    uint32_t sampleRate() const { return m_sampleRate; }
    // Channels read() delivers (the file's until setClientLayout limits them).
    uint32_t channels() const { return m_channels; }
    // Length the container declares, in frames; 0 when it declares none.
    int64_t lengthInFrames() const { return m_length; }
    // Frames delivered so far.
    int64_t position() const { return m_position; }

    // Reads up to `frames` frames into `out` (one buffer for the interleaved layout, one
    // per channel for the planar one, each with room for `frames`). Answers the frames
    // read, fewer than asked only at the end of the file, or -1 with the reason.
    int64_t read(uint8_t* const* out, int frames, Error* error);

private:
    AudioFileReader() = default;
    // Decodes one more packet's worth into the FIFO; false at the end or on error.
    bool decodeMore(Error* error);

    struct FFmpeg;
    std::unique_ptr<FFmpeg> m_ff;
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 0;
    int64_t m_length = 0;
    int64_t m_position = 0;
    bool m_atEnd = false;
};
