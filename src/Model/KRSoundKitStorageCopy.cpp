// Copying kit audio into 16-bit files: linear PCM in WAV, AIFF or CAF, or Apple
// Lossless in CAF. The copy is written beside the destination, synced and renamed over
// it only when complete, so a failure never leaves a half-written file in its place.

#include "KRSoundKitStorage.h"

#include "AtomicFile.h"
#include "AudioTypes.h"
#include "Log.h"
#include "VNAudioFileDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Pairs an FFmpeg muxer name with the 16-bit encoder it writes. containerFor picks one for each
// requested file type.
struct Container {
    const char* muxer;
    AVCodecID codec;
};

// The lossless flag overrides fileType, so copyToALAC_CAF passes 0 with true and gets CAF with
// ALAC. WAV and PCM CAF take little-endian samples and AIFF big-endian ones. Any other code
// answers none, which copy turns into false before the destination is touched.
std::optional<Container> containerFor(uint32_t fileType, bool lossless)
{
    if (lossless)
        return Container { "caf", AV_CODEC_ID_ALAC };
    if (fileType == fourCharCode("WAVE"))
        return Container { "wav", AV_CODEC_ID_PCM_S16LE };
    if (fileType == fourCharCode("AIFF"))
        return Container { "aiff", AV_CODEC_ID_PCM_S16BE };
    if (fileType == fourCharCode("caff"))
        return Container { "caf", AV_CODEC_ID_PCM_S16LE };
    return std::nullopt;
}

// Scales a float sample, nominally in [-1, 1], by 32768, rounds it to nearest and clamps it. For
// example, 1.0 gives 32768, clamped to 32767, and -1.0 gives -32768.
int16_t toInt16(float sample)
{
    const float scaled = std::nearbyint(sample * 32768.0f);
    return int16_t(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Queues samples per channel as int16 and feeds the encoder whole frames of m_frameSize. Call open
// once, append any number of times, then finish. The destructor frees whatever open managed to
// allocate, so an early false from any step still releases everything.
class Writer {
public:
    ~Writer()
    {
        avcodec_free_context(&m_encoder);
        if (m_output) {
            if (m_output->pb)
                avio_closep(&m_output->pb);
            avformat_free_context(m_output);
        }
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }

    // Allocates the muxer context, one stream, the encoder, a frame and a packet. It sets the
    // encoder to 16 bits at `rate` with the default layout for `channels`, copies its parameters
    // to the stream, then opens the file and writes the header.
    bool open(const fs::path& path, const Container& container, double rate, uint32_t channels)
    {
        m_channels = channels;
        const AVCodec* codec = avcodec_find_encoder(container.codec);
        if (!codec || avformat_alloc_output_context2(&m_output, nullptr, container.muxer, path.c_str()) < 0)
            return false;
        AVStream* stream = avformat_new_stream(m_output, nullptr);
        m_encoder = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!stream || !m_encoder || !m_frame || !m_packet)
            return false;
        // The encoder takes ALAC samples planar, one buffer per channel, and PCM samples
        // interleaved in one buffer.
        m_planar = container.codec == AV_CODEC_ID_ALAC;
        m_encoder->sample_fmt = m_planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
        m_encoder->sample_rate = int(rate);
        m_encoder->bits_per_raw_sample = 16;
        m_encoder->time_base = { 1, int(rate) };
        av_channel_layout_default(&m_encoder->ch_layout, int(channels));
        if (avcodec_open2(m_encoder, codec, nullptr) < 0
            || avcodec_parameters_from_context(stream->codecpar, m_encoder) < 0)
            return false;
        stream->time_base = m_encoder->time_base;
        // PCM takes any frame count: 16384-byte chunks; ALAC its own frame size.
        m_frameSize = m_encoder->frame_size > 0 ? m_encoder->frame_size : int(16384 / (2 * channels));
        // Each channel's queue always holds the same count, so m_pending[0].size() stands for all
        // of them.
        m_pending.assign(channels, {});
        return avio_open(&m_output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0
            && avformat_write_header(m_output, nullptr) >= 0;
    }

    // An output channel past the source's count reads the source's last plane. Whole frames are
    // encoded while at least m_frameSize are queued; the remainder waits for the next call or for
    // finish.
    bool append(const float* const* planes, uint32_t channels, size_t frames)
    {
        for (uint32_t c = 0; c < m_channels; ++c) {
            const float* samples = planes[std::min(c, channels - 1)];
            for (size_t i = 0; i < frames; ++i)
                m_pending[c].push_back(toInt16(samples[i]));
        }
        while (m_pending[0].size() >= size_t(m_frameSize))
            if (!encode(m_frameSize))
                return false;
        return true;
    }

    // Encodes the leftover short frame, then sends a null frame so the encoder drains its buffered
    // packets. It then writes the trailer and closes the file here, so a close error fails the
    // copy instead of passing unseen in the destructor.
    bool finish()
    {
        if (!m_pending[0].empty() && !encode(int(m_pending[0].size())))
            return false;
        return send(nullptr) && av_write_trailer(m_output) >= 0 && avio_closep(&m_output->pb) >= 0;
    }

private:
    // Moves the first `frames` queued samples of every channel into a freshly allocated frame, in
    // the layout sample_fmt asks for. pts counts samples, matching the encoder's 1/rate time base.
    bool encode(int frames)
    {
        av_frame_unref(m_frame);
        m_frame->nb_samples = frames;
        m_frame->format = m_encoder->sample_fmt;
        m_frame->sample_rate = m_encoder->sample_rate;
        if (av_channel_layout_copy(&m_frame->ch_layout, &m_encoder->ch_layout) < 0
            || av_frame_get_buffer(m_frame, 0) < 0)
            return false;
        for (uint32_t c = 0; c < m_channels; ++c) {
            auto& pending = m_pending[c];
            if (m_planar) {
                std::copy_n(pending.begin(), frames, reinterpret_cast<int16_t*>(m_frame->extended_data[c]));
            } else {
                // Sample i of channel c goes at i * channels + c; with 2 channels, frame 3's
                // second channel lands at index 7.
                auto* interleaved = reinterpret_cast<int16_t*>(m_frame->extended_data[0]);
                for (int i = 0; i < frames; ++i)
                    interleaved[size_t(i) * m_channels + c] = pending[size_t(i)];
            }
            pending.erase(pending.begin(), pending.begin() + frames);
        }
        m_frame->pts = m_position;
        m_position += frames;
        return send(m_frame);
    }

    // Sends one frame, or null to end the stream, then writes every packet the encoder has ready.
    // Timestamps are rescaled from the encoder's time base to the stream's, which the header write
    // may have changed. EAGAIN (more input needed) and EOF (flush done) both count as success.
    bool send(AVFrame* frame)
    {
        if (avcodec_send_frame(m_encoder, frame) < 0)
            return false;
        for (;;) {
            const int status = avcodec_receive_packet(m_encoder, m_packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return true;
            if (status < 0)
                return false;
            av_packet_rescale_ts(m_packet, m_encoder->time_base, m_output->streams[0]->time_base);
            m_packet->stream_index = 0;
            if (av_interleaved_write_frame(m_output, m_packet) < 0)
                return false;
        }
    }

    AVFormatContext* m_output = nullptr;
    AVCodecContext* m_encoder = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint32_t m_channels = 0;
    bool m_planar = false;
    int m_frameSize = 0;
    int64_t m_position = 0;
    std::vector<std::vector<int16_t>> m_pending;
};

// Probes the rate and channel count, then encodes into AtomicFileReplacement's temporary file. It
// commits over the destination only when decoding, finishing and the commit all succeed; otherwise
// it discards the temporary and logs.
bool copyAudio(const fs::path& source, const fs::path& destination, const Container& container)
{
    double rate = 0;
    uint32_t channels = 0;
    if (!VNAudioFileDecoder::probe(source, &rate, &channels))
        return false;
    AtomicFileReplacement replacement(destination);
    if (!replacement.create())
        return false;
    replacement.closeDescriptor(); // FFmpeg opens it again by its name
    bool copied = false;
    {
        // The inner scope destroys the Writer, releasing FFmpeg's handles on the temporary file,
        // before it is committed or discarded.
        Writer writer;
        if (writer.open(replacement.temporaryPath(), container, rate, channels)) {
            const auto sink = [&](const float* const* planes, uint32_t count, size_t frames) {
                return writer.append(planes, count, frames);
            };
            // Only a Decoded status lets finish run; any other status leaves copied false.
            copied = VNAudioFileDecoder::decode(source, rate, sink) == VNAudioFileDecoder::Status::Decoded
                && writer.finish();
        }
    }
    Error error;
    if (!copied || !replacement.commit(&error)) {
        replacement.discard();
        logLine("Can't copy audio %s to %s", source.c_str(), destination.c_str());
        return false;
    }
    return true;
}

} // namespace

bool KRSoundKitStorage::copy(const fs::path& source, const fs::path& destination, uint32_t fileType)
{
    const auto container = containerFor(fileType, false);
    return container && copyAudio(source, destination, *container);
}

// containerFor always answers a container when lossless is true, so the unchecked dereference
// holds.
bool KRSoundKitStorage::copyToALAC_CAF(const fs::path& source, const fs::path& destination)
{
    return copyAudio(source, destination, *containerFor(0, true));
}
