/*
 * Decodes the best audio stream of a local file or an http(s) stream into planar float at a
 * requested sample rate and hands it to a caller's sink. Opening goes through VNOpenAudioInput or
 * VNOpenNetworkAudioInput, which limit protocols and demuxers and route FFmpeg's log. Decoding
 * drives VNDecodeStream: its VNPacketDecoder reads packets, feeds the decoder and passes each
 * frame through VNStatedLength, which trims output to the stream's stated duration. Surviving
 * frames go through VNFrameConverter to the sink, and the status separates open, read, convert and
 * sink failures. A result shorter than the stated length, net of declared trimming, is reported as
 * truncated.
 */
#include "VNAudioFileDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
}

#include "Log.h"
#include "VNFrameConverter.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// FFmpeg's own messages go to the application's log as whole lines: errors only, and
// its warnings too when TESSARO2_DEBUG is set. Its default handler writes every
// warning to stderr, on every MP3 import among others.
void forwardFFmpegLog(void* context, int level, const char* format, va_list args)
{
    // A larger level is less severe, so anything above the level set in routeFFmpegLog is dropped.
    if (level > av_log_get_level())
        return;
    // FFmpeg can emit one line over several calls. Pieces are gathered per thread until a newline
    // arrives, and printPrefix carries over between calls so the context prefix appears only at a
    // line's start.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char part[1024];
    av_log_format_line2(context, level, format, args, part, sizeof part, &printPrefix);
    pending += part;
    // A piece without a trailing newline is kept for the next call. An empty result is also held.
    if (pending.empty() || pending.back() != '\n')
        return;
    pending.pop_back();
    logLine("FFmpeg: %s", pending.c_str());
    pending.clear();
}

void routeFFmpegLog()
{
    static std::once_flag once;
    // The level and callback are process-wide FFmpeg settings, so they are set once, on the first
    // open of either kind.
    std::call_once(once, [] {
        const char* debug = std::getenv("TESSARO2_DEBUG");
        // Any non-empty value of TESSARO2_DEBUG raises the level to verbose.
        av_log_set_level(debug && *debug ? AV_LOG_VERBOSE : AV_LOG_ERROR);
        av_log_set_callback(forwardFFmpegLog);
    });
}

// Demuxers that open further files named inside the input (playlists, concatenation
// lists, image sequences). Outside input must not decide what else is read.
bool opensOtherFiles(const char* name)
{
    static const char* const kRefused[] = { "hls", "concat", "dash", "webm_dash_manifest", "image2", "imf" };
    for (const char* refused : kRefused)
        if (std::strcmp(name, refused) == 0)
            return true;
    return false;
}

// Builds a comma-separated list of every demuxer the linked FFmpeg registers, minus the refused
// ones. It is rebuilt on each open and passed as format_whitelist.
std::string demuxerWhitelist()
{
    std::string list;
    void* state = nullptr;
    while (const AVInputFormat* demuxer = av_demuxer_iterate(&state)) {
        if (opensOtherFiles(demuxer->name))
            continue;
        if (!list.empty())
            list += ',';
        list += demuxer->name;
    }
    return list;
}

// Opens `source` with `options` (freed here) and finds its best audio stream.
int openBestAudioStream(
    const std::string& source, AVDictionary* options, AVFormatContext** input, const AVCodec** codec)
{
    // The returned value is FFmpeg's: a negative error, or the chosen stream's index from
    // av_find_best_stream. The caller closes *input in either case.
    int status = avformat_open_input(input, source.c_str(), nullptr, &options);
    // Frees any options FFmpeg did not consume, on success and failure alike.
    av_dict_free(&options);
    if (status >= 0)
        status = avformat_find_stream_info(*input, nullptr);
    if (status >= 0)
        status = av_find_best_stream(*input, AVMEDIA_TYPE_AUDIO, -1, -1, codec, 0);
    return status;
}

class Decoding {
public:
    // Output is planar float at the requested rate with channels left unmixed. m_sink is held by
    // reference, so the caller's sink must outlive this object.
    Decoding(double rate, const VNAudioFileDecoder::Sink& sink)
        : m_converter({ AV_SAMPLE_FMT_FLTP, int(rate), VNFrameConverter::Channels::Unmixed, 0,
            VNFrameConverter::OnChange::Follow, false })
        , m_sink(sink)
    {
    }

    ~Decoding()
    {
        // Each of these FFmpeg frees accepts an object that was never allocated, so every early
        // return from run is cleaned up here.
        avcodec_free_context(&m_decoder);
        avformat_close_input(&m_input);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }

    // A network stream instead of a file: opened with the network whitelist, and
    // abandoned as soon as `cancelled` turns true.
    void setNetworkSource(std::string url, const std::atomic<bool>* cancelled)
    {
        m_networkURL = std::move(url);
        m_cancelled = cancelled;
    }

    VNAudioFileDecoder::Status run(const fs::path& url, std::string* message)
    {
        const AVCodec* codec = nullptr;
        // A non-negative status is the audio stream's index. A missing codec is treated as failure
        // even when the stream was found.
        int status = m_networkURL.empty() ? VNOpenAudioInput(url, &m_input, &codec)
                                          : VNOpenNetworkAudioInput(m_networkURL, m_cancelled, &m_input, &codec);
        if (status < 0 || !codec)
            return failed(VNAudioFileDecoder::Status::CannotOpen, status, message);
        m_stream = m_input->streams[status];
        m_decoder = avcodec_alloc_context3(codec);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        if (!m_decoder || !m_packet || !m_frame
            || (status = avcodec_parameters_to_context(m_decoder, m_stream->codecpar)) < 0
            || (status = avcodec_open2(m_decoder, codec, nullptr)) < 0)
            return failed(VNAudioFileDecoder::Status::CannotOpen, status, message);
        m_length.emplace(*m_input, *m_stream);
        // Frames are counted only once the caller's sink accepts them, so frames() reports what
        // was delivered, even after a failure.
        const VNFrameConverter::Sink sink = [this](uint8_t* const* planes, int channels, int frames) {
            if (!m_sink(reinterpret_cast<const float* const*>(planes), uint32_t(channels), size_t(frames)))
                return false;
            m_frames += uint64_t(frames);
            return true;
        };
        // A packet the decoder refuses is audio lost: the file fails rather than pass
        // for whole with a gap.
        const VNDecodeStop stop = VNDecodeStream(*m_input, *m_stream, *m_decoder, *m_packet, *m_frame, *m_length,
            [&](const AVFrame& frame, int frames) { return m_converter.convert(frame, frames, sink); });
        // A Refused stop means the converter's sink or conversion failed. A failed drain at the
        // end is handled the same way, and both are mapped through statusOf.
        if (stop.where == VNDecodeStop::Refused || (stop.where == VNDecodeStop::End && !m_converter.drain(sink)))
            return failed(statusOf(m_converter.failure()), m_converter.status(), message);
        // Read, Send and Receive stops carry FFmpeg's error code for the message.
        if (stop.where != VNDecodeStop::End)
            return failed(VNAudioFileDecoder::Status::CannotRead, stop.status, message);
        if (int64_t expected = 0; !m_length->complete(&expected)) {
            if (message)
                *message = "truncated: " + std::to_string(m_length->kept()) + " of " + std::to_string(expected)
                    + " frames could be read";
            return VNAudioFileDecoder::Status::CannotRead;
        }
        return VNAudioFileDecoder::Status::Decoded;
    }

    uint64_t frames() const { return m_frames; }

private:
    // A sink refusal becomes Refused, a conversion failure becomes CannotRead, and any other
    // converter failure becomes CannotConvert.
    static VNAudioFileDecoder::Status statusOf(VNFrameConverter::Failure failure)
    {
        switch (failure) {
        case VNFrameConverter::Failure::Sink:
            return VNAudioFileDecoder::Status::Refused;
        case VNFrameConverter::Failure::Convert:
            return VNAudioFileDecoder::Status::CannotRead;
        default:
            return VNAudioFileDecoder::Status::CannotConvert;
        }
    }

    VNAudioFileDecoder::Status failed(VNAudioFileDecoder::Status status, int code, std::string* message)
    {
        if (message) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(code, text, sizeof text);
            *message = text;
        }
        return status;
    }

    VNFrameConverter m_converter;
    const VNAudioFileDecoder::Sink& m_sink;
    AVFormatContext* m_input = nullptr;
    std::string m_networkURL;
    const std::atomic<bool>* m_cancelled = nullptr;
    AVStream* m_stream = nullptr;
    AVCodecContext* m_decoder = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    uint64_t m_frames = 0;
    std::optional<VNStatedLength> m_length;
};

} // namespace

VNStatedLength::VNStatedLength(const AVFormatContext& input, const AVStream& stream)
    : m_stream(stream)
{
    // A duration estimated from the bitrate is ignored, so no stated length is taken and trimming
    // and the truncation check are both off.
    if (stream.duration > 0 && input.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        m_duration = stream.duration;
}

void VNStatedLength::notePacket(const AVPacket& packet)
{
    size_t size = 0;
    // Skip-samples side data begins with two little-endian 32-bit counts, the samples skipped at
    // the start and at the end. Both are added to the trim expected in the total.
    const uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip && size >= 8)
        m_declaredTrim += int64_t(AV_RL32(skip)) + int64_t(AV_RL32(skip + 4));
}

int VNStatedLength::keep(const AVFrame& frame)
{
    // The stated length in frames is fixed at the first frame with a sample rate. Example:
    // duration 90000 in time base 1/90000 at 44100 Hz gives 44100 frames.
    if (m_statedFrames < 0 && m_duration > 0 && frame.sample_rate > 0)
        m_statedFrames = av_rescale_q(m_duration, m_stream.time_base, AVRational { 1, frame.sample_rate });
    int frames = frame.nb_samples;
    // Keeps only what remains of the stated length. With 44100 stated and 44000 kept, a
    // 1152-sample frame keeps 100, and later frames keep 0.
    if (m_statedFrames >= 0)
        frames = int(std::clamp<int64_t>(m_statedFrames - m_kept, 0, frames));
    m_kept += frames;
    return frames;
}

bool VNStatedLength::complete(int64_t* expected) const
{
    if (m_statedFrames < 0)
        return true;
    if (expected)
        *expected = m_statedFrames - m_declaredTrim;
    // Example: 44100 stated with 1105 declared as trimmed means at least 42995 frames must have
    // been kept.
    return m_kept >= m_statedFrames - m_declaredTrim;
}

VNPacketDecoder::VNPacketDecoder(AVFormatContext& input, const AVStream& stream, AVCodecContext& decoder,
    AVPacket& packet, AVFrame& frame, VNStatedLength* length, Undecodable undecodable)
    : m_input(input)
    , m_stream(stream)
    , m_decoder(decoder)
    , m_packet(packet)
    , m_frame(frame)
    , m_length(length)
    , m_undecodable(undecodable)
{
}

// Hands the frames the decoder has ready to `onFrame`; Refused or Receive on a failure.
std::optional<VNDecodeStop> VNPacketDecoder::receiveFrames(const OnFrame& onFrame)
{
    // Drains every frame the decoder has ready. EAGAIN (more input needed) and EOF (fully flushed)
    // both end the loop without a stop.
    for (;;) {
        const int status = avcodec_receive_frame(&m_decoder, &m_frame);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return std::nullopt;
        if (status < 0)
            return m_undecodable == Undecodable::Skip ? std::nullopt
                                                      : std::optional(VNDecodeStop { VNDecodeStop::Receive, status });
        const int frames = m_length ? m_length->keep(m_frame) : m_frame.nb_samples;
        // A frame trimmed to zero frames is not passed on, but it is still unreferenced.
        const bool ok = frames == 0 || onFrame(m_frame, frames);
        av_frame_unref(&m_frame);
        if (!ok)
            return VNDecodeStop { VNDecodeStop::Refused, 0 };
    }
}

std::optional<VNDecodeStop> VNPacketDecoder::step(const OnFrame& onFrame)
{
    // After the flush, every further call reports the default stop at once.
    if (m_drained)
        return VNDecodeStop {};
    const int status = av_read_frame(&m_input, &m_packet);
    if (status < 0) {
        if (status != AVERROR_EOF)
            return VNDecodeStop { VNDecodeStop::Read, status };
        m_drained = true;
        // A null packet puts the decoder into flush mode, so the following receive returns its
        // buffered frames until EOF.
        avcodec_send_packet(&m_decoder, nullptr);
        return receiveFrames(onFrame).value_or(VNDecodeStop {});
    }
    // Packets of other streams are only released.
    if (m_packet.stream_index == m_stream.index) {
        ++m_packets;
        if (m_length)
            m_length->notePacket(m_packet);
        const int sent = avcodec_send_packet(&m_decoder, &m_packet);
        // In Skip mode a packet the decoder refuses is dropped and its frames are lost. In Stop
        // mode the packet ends decoding with a Send stop.
        if (sent < 0 && m_undecodable == Undecodable::Stop) {
            av_packet_unref(&m_packet);
            return VNDecodeStop { VNDecodeStop::Send, sent };
        }
    }
    av_packet_unref(&m_packet);
    return receiveFrames(onFrame);
}

VNDecodeStop VNDecodeStream(AVFormatContext& input, const AVStream& stream, AVCodecContext& decoder, AVPacket& packet,
    AVFrame& frame, VNStatedLength& length, const std::function<bool(const AVFrame& frame, int frames)>& onFrame)
{
    VNPacketDecoder decoding(input, stream, decoder, packet, frame, &length);
    // Loops until step returns a stop: end of stream, a read error, a refused frame or a decoder
    // error.
    for (;;)
        if (std::optional<VNDecodeStop> stop = decoding.step(onFrame))
            return *stop;
}

int VNOpenAudioInput(const fs::path& url, AVFormatContext** input, const AVCodec** codec)
{
    routeFFmpegLog();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", demuxerWhitelist().c_str(), 0);
    // The file: prefix keeps a path containing a colon from being read as another protocol, and
    // the protocol whitelist allows nothing else.
    return openBestAudioStream("file:" + url.string(), options, input, codec);
}

int VNOpenNetworkAudioInput(
    const std::string& url, const std::atomic<bool>* cancelled, AVFormatContext** input, const AVCodec** codec)
{
    routeFFmpegLog();
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return AVERROR(EPROTONOSUPPORT);
    *input = avformat_alloc_context();
    if (!*input)
        return AVERROR(ENOMEM);
    // The context is allocated in advance so the interrupt callback exists during opening. FFmpeg
    // aborts a blocking operation when the callback returns non-zero, which here means the flag
    // has turned true.
    if (cancelled) {
        (*input)->interrupt_callback.callback
            = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; };
        (*input)->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancelled);
    }
    AVDictionary* options = nullptr;
    // What the server sends decides nothing else: no other protocol (a redirect to
    // file: or a pipe), no demuxer that opens further locations.
    av_dict_set(&options, "protocol_whitelist", "http,https,tcp,tls", 0);
    av_dict_set(&options, "format_whitelist", demuxerWhitelist().c_str(), 0);
    // rw_timeout is in microseconds, so a read or write stalled for 15 seconds fails.
    av_dict_set(&options, "rw_timeout", "15000000", 0);
    // FFmpeg takes any certificate unless told otherwise: an https stream is checked
    // against the system's authorities (or the bundle SSL_CERT_FILE names), host name included.
    av_dict_set(&options, "tls_verify", "1", 0);
    if (const char* authorities = std::getenv("SSL_CERT_FILE"); authorities && *authorities)
        av_dict_set(&options, "ca_file", authorities, 0);
    return openBestAudioStream(url, options, input, codec);
}

VNAudioFileDecoder::Status VNAudioFileDecoder::decodeNetworkStream(const std::string& url, double sampleRate,
    const Sink& sink, const std::atomic<bool>* cancelled, std::string* message)
{
    // The negated range test also refuses a NaN rate.
    if (!(sampleRate >= 1 && sampleRate <= 1e6))
        return Status::CannotConvert;
    Decoding decoding(sampleRate, sink);
    decoding.setNetworkSource(url, cancelled);
    // The empty path is unused because the network URL was set.
    return decoding.run({}, message);
}

VNAudioFileDecoder::Status VNAudioFileDecoder::decode(
    const fs::path& url, double sampleRate, const Sink& sink, uint64_t* frames, std::string* message)
{
    // Zeroed first so an early refusal reports no frames. Afterwards it reports the frames
    // delivered, even when decoding failed.
    if (frames)
        *frames = 0;
    if (!(sampleRate >= 1 && sampleRate <= 1e6))
        return Status::CannotConvert;
    Decoding decoding(sampleRate, sink);
    const Status status = decoding.run(url, message);
    if (frames)
        *frames = decoding.frames();
    return status;
}

bool VNAudioFileDecoder::probe(const fs::path& url, double* sampleRate, uint32_t* channels)
{
    AVFormatContext* input = nullptr;
    const AVCodec* codec = nullptr;
    const int stream = VNOpenAudioInput(url, &input, &codec);
    bool found = false;
    // The outputs are written only when both the rate and the channel count are positive, and the
    // input is closed on every path.
    if (stream >= 0 && codec) {
        const AVCodecParameters* parameters = input->streams[stream]->codecpar;
        found = parameters->sample_rate > 0 && parameters->ch_layout.nb_channels > 0;
        if (found) {
            *sampleRate = parameters->sample_rate;
            *channels = uint32_t(parameters->ch_layout.nb_channels);
        }
    }
    avformat_close_input(&input);
    return found;
}

VNAudioFileDecoder::Status VNAudioFileDecoder::decodeIntoChannels(const fs::path& url, const StreamDescription& format,
    std::FILE* left, std::FILE* right, uint64_t* frames, std::string* message)
{
    if (frames)
        *frames = 0;
    const VNSampleKind kind = VNSampleFormat::kindOf(format);
    // The format must hold exactly one sample per frame, with a supported sample kind, because
    // each file receives a single channel.
    if (kind == VNSampleKind::Unsupported || VNSampleFormat::sampleStride(format) != 1
        || format.bytesPerFrame != VNSampleFormat::bytesPerSample(kind))
        return Status::CannotConvert;
    const size_t bytesPerSample = format.bytesPerFrame;
    std::vector<uint8_t> converted;
    int writeError = 0;
    const auto sink = [&](const float* const* planes, uint32_t channels, size_t count) {
        converted.resize(count * bytesPerSample);
        for (uint32_t channel = 0; channel < 2; ++channel) {
            // Channel 0 goes to left and channel 1 to right. A mono source supplies plane 0 to
            // both, and channels beyond two are not written.
            const float* samples = planes[std::min(channel, channels - 1)];
            VNSampleFormat::fromFloat(kind, samples, converted.data(), 1, count);
            if (std::fwrite(converted.data(), 1, converted.size(), channel == 0 ? left : right) != converted.size()) {
                // errno can be zero after a short write, so EIO stands in and a write failure is
                // always recorded.
                writeError = errno ? errno : EIO;
                return false;
            }
        }
        return true;
    };
    const Status status = decode(url, format.sampleRate, sink, frames, message);
    // A write failure stops the sink, which surfaces as Refused. It is reported as CannotRead with
    // the system's error text, while a refusal without a write error passes through as Refused.
    if (status == Status::Refused && writeError) {
        if (message)
            *message = std::strerror(writeError);
        return Status::CannotRead;
    }
    return status;
}
