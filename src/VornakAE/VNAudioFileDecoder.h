#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Reads local audio files of any format FFmpeg decodes, for the engine's own needs
// (sound kits) and the model's imports. Only the file protocol and demuxers that read
// nothing but the file itself are allowed: a file never decides what else is opened.
//
// Threads: any but the render thread; each call is independent.

#include "AudioTypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVCodec;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;

// Where a decoded stream ends and whether all of it arrived. A length the container
// states (not one guessed from the bit rate) is where the audio ends: encoders pad
// their last packet, and not every demuxer tells the decoder to drop the padding (AAC
// in MP4 ends in its edit list only). Complete means every frame up to that length
// was decoded, less only what the file's packets themselves declare as encoder delay
// or padding.
class VNStatedLength {
public:
    VNStatedLength(const AVFormatContext& input, const AVStream& stream);
    // Each packet of the stream, before it is decoded.
    void notePacket(const AVPacket& packet);
    // Each decoded frame: how many of its frames to keep (0 past the stated end).
    int keep(const AVFrame& frame);
    // Frames kept so far, at the decoded rate.
    int64_t kept() const { return m_kept; }
    // False when frames are missing; `expected` then holds how many should be there.
    bool complete(int64_t* expected = nullptr) const;

private:
    const AVStream& m_stream;
    int64_t m_duration = 0; // in the stream's time base; 0 when the container states none
    int64_t m_statedFrames = -1; // the same at the decoded rate, once known
    int64_t m_declaredTrim = 0;
    int64_t m_kept = 0;
};

// Where a decoding stopped: at the end of the stream, or at the first failure to read a
// packet, send it to the decoder or receive a frame (`status` the FFmpeg status), or
// because `onFrame` answered false.
struct VNDecodeStop {
    enum Where { End, Read, Send, Receive, Refused } where = End;
    int status = 0;
};

// The one packet loop of every reader of audio files and streams: reads the packets of
// `stream` from `input` one at a time through the opened `decoder` and drains the
// decoder at the end of the input. Each packet is noted in `length` (when given) first;
// each decoded frame that keeps any frames (`length->keep`, else all of them) goes to
// `onFrame` with that count and is unreferenced after. A reader that pushes runs it to
// the end (VNDecodeStream); one that pulls steps until it has enough.
class VNPacketDecoder {
public:
    using OnFrame = std::function<bool(const AVFrame& frame, int frames)>;
    // What a packet the decoder refuses does: a file stops there (audio lost is never
    // passed over); a live stream goes on with the next packet.
    enum class Undecodable { Stop, Skip };

    VNPacketDecoder(AVFormatContext& input, const AVStream& stream, AVCodecContext& decoder, AVPacket& packet,
        AVFrame& frame, VNStatedLength* length, Undecodable undecodable = Undecodable::Stop);
    // Reads one packet (of any stream) and hands on the frames the decoder then has
    // ready. No answer while more may come; End once the drained decoder has no more.
    std::optional<VNDecodeStop> step(const OnFrame& onFrame);
    // Packets of the stream read so far.
    int64_t packets() const { return m_packets; }

private:
    std::optional<VNDecodeStop> receiveFrames(const OnFrame& onFrame);

    AVFormatContext& m_input;
    const AVStream& m_stream;
    AVCodecContext& m_decoder;
    AVPacket& m_packet;
    AVFrame& m_frame;
    VNStatedLength* m_length;
    Undecodable m_undecodable;
    bool m_drained = false;
    int64_t m_packets = 0;
};

// Runs a VNPacketDecoder to the end or the first stop.
VNDecodeStop VNDecodeStream(AVFormatContext& input, const AVStream& stream, AVCodecContext& decoder, AVPacket& packet,
    AVFrame& frame, VNStatedLength& length, const std::function<bool(const AVFrame& frame, int frames)>& onFrame);

// Opens `url` for reading its best audio stream with the restrictions above. Answers
// the stream's index, or a negative FFmpeg status; the caller closes *input either way.
int VNOpenAudioInput(const std::filesystem::path& url, AVFormatContext** input, const AVCodec** codec);

// Opens an http or https stream for reading its best audio stream: only those
// protocols (and the TCP and TLS under them) and demuxers that open nothing further;
// the open and every read give up once `cancelled` (may be null) turns true. Answers
// as VNOpenAudioInput.
int VNOpenNetworkAudioInput(
    const std::string& url, const std::atomic<bool>* cancelled, AVFormatContext** input, const AVCodec** codec);

class VNAudioFileDecoder {
public:
    enum class Status { Decoded, CannotOpen, CannotConvert, CannotRead, Refused };

    // Receives a block of planar float samples: `planes[c]` for c < channels, `frames` each.
    // Answering false stops the decoding (Refused).
    using Sink = std::function<bool(const float* const* planes, uint32_t channels, size_t frames)>;

    // The sample rate and channel count of the file's best audio stream.
    static bool probe(const std::filesystem::path& url, double* sampleRate, uint32_t* channels);

    // Decodes the whole file at `sampleRate` (the SoX resampler where the rate differs),
    // keeping the file's channels as they are: no mixing, so a mono file stays one
    // channel at unity. `frames` counts the frames handed to the sink.
    static Status decode(const std::filesystem::path& url, double sampleRate, const Sink& sink,
        uint64_t* frames = nullptr, std::string* message = nullptr);
    // The same for an http or https stream (VNOpenNetworkAudioInput).
    static Status decodeNetworkStream(const std::string& url, double sampleRate, const Sink& sink,
        const std::atomic<bool>* cancelled, std::string* message = nullptr);

    // Decodes the whole file into `format` (non-interleaved linear PCM: its rate and sample
    // kind), appending the first channel to `left` and the second (the first again for a
    // mono file) to `right`. `frames` counts the frames written to both. A failed write
    // stops the decoding as CannotRead, with errno's text in `message`.
    static Status decodeIntoChannels(const std::filesystem::path& url, const StreamDescription& format, std::FILE* left,
        std::FILE* right, uint64_t* frames = nullptr, std::string* message = nullptr);
};
