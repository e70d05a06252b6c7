#pragma once

// The FFmpeg side of writing a media file, shared by the audio file writer and the
// still-image video encoder: one output file with its muxer, and an audio stream that
// takes float samples in blocks of any size. One thread at a time.

#include "AtomicFile.h"
#include "Error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct AVAudioFifo;
struct SwrContext;

// FFmpeg's failures; a system error (a missing folder, a full disk) is given in the
// POSIX domain instead.
inline constexpr const char* kFFmpegErrorDomain = "FFmpeg";
Error ffmpegError(int status, const std::string& what);

// One output file. Streams are added between create() and open(). The file is written
// beside its target under a temporary name and replaces the target only when close()
// has written it whole and synced it; abandon() or the destructor before that remove it,
// so a failed export leaves the previous file untouched.
class MediaFileOutput {
public:
    MediaFileOutput() = default;
    ~MediaFileOutput();
    MediaFileOutput(const MediaFileOutput&) = delete;
    MediaFileOutput& operator=(const MediaFileOutput&) = delete;

    bool create(const std::filesystem::path& url, const char* muxer, Error* error);
    AVFormatContext* context() const { return m_context; }
    // Sets AV_CODEC_FLAG_GLOBAL_HEADER on the encoder when the muxer wants it.
    void prepareEncoder(AVCodecContext* encoder) const;
    // A stream for the opened encoder, with its parameters and time base.
    AVStream* addStream(const AVCodecContext* encoder, Error* error);
    // Creates the (temporary) file and writes the header.
    bool open(Error* error);
    // Packets in the encoder's time base; interleaved by time across streams.
    bool write(AVPacket* packet, const AVCodecContext* encoder, const AVStream* stream, Error* error);
    // Writes the trailer, closes the file and puts it in place of the target.
    bool close(Error* error);
    // Closes and removes the file made so far; the target stays as it was.
    void abandon();

    const std::filesystem::path& url() const { return m_url; }

private:
    AVFormatContext* m_context = nullptr;
    std::filesystem::path m_url;
    std::unique_ptr<AtomicFileReplacement> m_replacement;
};

// What an audio stream is encoded as.
struct AudioEncoding {
    AVCodecID codec = AV_CODEC_ID_NONE;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    int rawBits = 0; // significant bits of integer samples, 0 when they all are
    int64_t bitRate = 0; // lossy codecs only
};

class AudioStreamEncoder {
public:
    AudioStreamEncoder() = default;
    ~AudioStreamEncoder();
    AudioStreamEncoder(const AudioStreamEncoder&) = delete;
    AudioStreamEncoder& operator=(const AudioStreamEncoder&) = delete;

    // Opens the encoder and adds its stream to `output` (before output.open()).
    bool open(MediaFileOutput& output, const AVCodec* codec, const AudioEncoding& encoding, uint32_t sampleRate,
        uint32_t channels, Error* error);
    // `frames` frames of float samples, one buffer per channel.
    bool append(const float* const* samples, int frames, Error* error);
    // Encodes what is buffered and drains the encoder (before output.close()).
    bool finish(Error* error);

    AVCodecContext* encoder() const { return m_encoder; }
    uint32_t channels() const { return m_channels; }

private:
    bool encodeFrames(const float* const* samples, int frames, Error* error);
    bool sendFrame(bool last, Error* error);
    bool drainPackets(Error* error);

    MediaFileOutput* m_output = nullptr;
    AVCodecContext* m_encoder = nullptr;
    AVStream* m_stream = nullptr;
    SwrContext* m_converter = nullptr;
    AVAudioFifo* m_fifo = nullptr; // float input waiting for a whole encoder frame
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<std::vector<float>> m_staging; // one encoder frame of float, per channel
    std::vector<const float*> m_stagingPlanes;
    // The samples handed to the converter: numbers only, within full scale unless the
    // codec keeps floats as they are (see encodeFrames).
    std::vector<std::vector<float>> m_held;
    std::vector<const float*> m_heldPlanes;
    bool m_keepsBeyondFullScale = false;
    uint32_t m_channels = 0;
    int m_frameSize = 0; // 0: any number of frames per encoder frame
    int64_t m_nextPts = 0;
};
