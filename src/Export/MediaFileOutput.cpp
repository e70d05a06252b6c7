/*
 * Writes one media file through FFmpeg and feeds it one audio stream. MediaFileOutput owns the
 * format context and an AtomicFileReplacement. The order of calls is create, then each stream's
 * AudioStreamEncoder::open (which calls prepareEncoder and addStream), then open, which writes the
 * header. After that come the packets from the encoders, and close at the end. AudioStreamEncoder
 * takes planar float blocks of any length. It holds them in a FIFO until one encoder frame is
 * complete, bounds and converts them to the codec's sample format, and hands every packet it
 * drains to MediaFileOutput::write. Failures come back as Error values through the `error`
 * out-parameters.
 */
#include "MediaFileOutput.h"

#include "VNSampleFormat.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace fs = std::filesystem;

// A negative status whose AVUNERROR lies in 1..4095 is read as an errno value and reported in the
// POSIX domain with strerror's text. For example, AVERROR(ENOSPC) becomes POSIX ENOSPC. Every
// other status, including FFmpeg's own tag codes, keeps its raw value in the FFmpeg domain with
// av_strerror's text.
Error ffmpegError(int status, const std::string& what)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    const int code = AVUNERROR(status);
    if (status < 0 && code > 0 && code < 4096)
        return Error::posix(code, what + ": " + std::strerror(code));
    return { kFFmpegErrorDomain, status, what + ": " + text };
}

MediaFileOutput::~MediaFileOutput()
{
    // abandon closes the I/O context and drops the replacement before the context is freed, so a
    // file that was never closed is removed.
    abandon();
    avformat_free_context(m_context);
}

bool MediaFileOutput::create(const fs::path& url, const char* muxer, Error* error)
{
    m_url = url;
    // `muxer` names the output format. The URL is stored in the context for the muxer, but nothing
    // is opened until open().
    const int status = avformat_alloc_output_context2(&m_context, nullptr, muxer, url.c_str());
    if (status < 0)
        return fail(error, ffmpegError(status, "can't make a " + std::string(muxer) + " file"));
    return true;
}

void MediaFileOutput::prepareEncoder(AVCodecContext* encoder) const
{
    // This must run before avcodec_open2, because the encoder puts its codec header in extradata
    // only when the flag is already set as it opens.
    if (m_context->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

AVStream* MediaFileOutput::addStream(const AVCodecContext* encoder, Error* error)
{
    AVStream* stream = avformat_new_stream(m_context, nullptr);
    if (!stream)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't make the stream")), nullptr;
    // The encoder must already be open here, so that its frame size and extradata reach the stream
    // parameters.
    const int status = avcodec_parameters_from_context(stream->codecpar, encoder);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't make the stream")), nullptr;
    stream->time_base = encoder->time_base;
    return stream;
}

bool MediaFileOutput::open(Error* error)
{
    // The temporary file is made beside m_url. createError.code carries the errno, which is
    // re-reported with the target's name.
    m_replacement = std::make_unique<AtomicFileReplacement>(m_url);
    Error createError;
    if (!m_replacement->create(&createError))
        return fail(error,
            Error::posix(createError.code, "can't create " + m_url.string() + ": " + std::strerror(createError.code)));
    m_replacement->closeDescriptor(); // FFmpeg opens it again by its name
    const std::string target = "file:" + m_replacement->temporaryPath().string();
    // The "file:" prefix makes FFmpeg take the temporary path as a plain file, even when it
    // contains a colon. If this or the header fails, pb may stay open, and abandon or the
    // destructor closes it and removes the file.
    int status = avio_open(&m_context->pb, target.c_str(), AVIO_FLAG_WRITE);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't create " + m_url.string()));
    // All streams must be added by now. The muxer may also change each stream's time_base here.
    status = avformat_write_header(m_context, nullptr);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't write the header of " + m_url.string()));
    return true;
}

bool MediaFileOutput::write(AVPacket* packet, const AVCodecContext* encoder, const AVStream* stream, Error* error)
{
    // The packet's timestamps are moved from the encoder's time base to the one the muxer chose.
    // For example, pts 44100 in 1/44100 becomes 1000 in 1/1000.
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The packet's reference passes to the muxer, which leaves the packet empty for the next
    // avcodec_receive_packet.
    const int status = av_interleaved_write_frame(m_context, packet);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't write " + m_url.string()));
    return true;
}

bool MediaFileOutput::close(Error* error)
{
    int status = av_write_trailer(m_context);
    // A failed trailer leaves an error in the I/O context that closing reports too.
    const int closed = avio_closep(&m_context->pb);
    // The trailer's failure is reported first. A closing failure is reported only when the trailer
    // succeeded.
    if (status >= 0)
        status = closed;
    if (status < 0) {
        abandon();
        return fail(error, ffmpegError(status, "can't finish " + m_url.string()));
    }
    // The temporary file replaces the target only after FFmpeg has finished it without error.
    // Without a replacement (open never ran), the result is false and `error` is left as it was.
    if (!m_replacement || !m_replacement->commit(error)) {
        abandon();
        return false;
    }
    // The replacement is released after a commit, so that the destructor's abandon has nothing
    // left to remove.
    m_replacement.reset();
    return true;
}

void MediaFileOutput::abandon()
{
    if (m_context && m_context->pb)
        avio_closep(&m_context->pb);
    // Dropping the replacement before a commit removes the temporary file. A second call finds
    // nothing left to do.
    m_replacement.reset();
}

AudioStreamEncoder::~AudioStreamEncoder()
{
    avcodec_free_context(&m_encoder);
    swr_free(&m_converter);
    if (m_fifo)
        av_audio_fifo_free(m_fifo);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

// On failure, the state allocated so far stays in the members and is freed by the destructor.
bool AudioStreamEncoder::open(MediaFileOutput& output, const AVCodec* codec, const AudioEncoding& encoding,
    uint32_t sampleRate, uint32_t channels, Error* error)
{
    m_output = &output;
    m_channels = channels;
    m_encoder = avcodec_alloc_context3(codec);
    if (!m_encoder)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't make the encoder"));
    m_encoder->sample_rate = int(sampleRate);
    // The channel layout is FFmpeg's default for the count, for example stereo for 2.
    av_channel_layout_default(&m_encoder->ch_layout, int(channels));
    m_encoder->sample_fmt = encoding.sampleFormat;
    // Only the four float PCM codecs may keep samples beyond ±1.0 (see encodeFrames).
    m_keepsBeyondFullScale = encoding.codec == AV_CODEC_ID_PCM_F32BE || encoding.codec == AV_CODEC_ID_PCM_F32LE
        || encoding.codec == AV_CODEC_ID_PCM_F64BE || encoding.codec == AV_CODEC_ID_PCM_F64LE;
    m_encoder->bits_per_raw_sample = encoding.rawBits;
    // With a time base of 1/sampleRate, a pts counts sample frames, which is what m_nextPts
    // advances by.
    m_encoder->time_base = AVRational { 1, int(sampleRate) };
    if (encoding.bitRate)
        m_encoder->bit_rate = encoding.bitRate;
    output.prepareEncoder(m_encoder);
    int status = avcodec_open2(m_encoder, codec, nullptr);
    if (status < 0)
        return fail(error,
            ffmpegError(status,
                "can't encode " + std::string(codec->name) + " at " + std::to_string(sampleRate) + " Hz, "
                    + std::to_string(channels) + " channels"));
    m_stream = output.addStream(m_encoder, error);
    if (!m_stream)
        return false;

    // Rate and layout are the same on both sides, so the converter only changes planar float into
    // the encoder's sample format (for example s16 or s32), clipping what integers can't hold.
    status = swr_alloc_set_opts2(&m_converter, &m_encoder->ch_layout, m_encoder->sample_fmt, int(sampleRate),
        &m_encoder->ch_layout, AV_SAMPLE_FMT_FLTP, int(sampleRate), 0, nullptr);
    if (status >= 0)
        status = swr_init(m_converter);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't convert the samples"));
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't encode"));
    // 0 means the codec takes frames of any length, and then no FIFO is used. A fixed-size codec
    // needs exactly frame_size samples per frame, for example 1024 for AAC.
    m_frameSize = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? 0 : m_encoder->frame_size;
    if (m_frameSize > 0) {
        // The FIFO starts at two frames, and av_audio_fifo_write grows it when an append is
        // larger.
        m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(channels), m_frameSize * 2);
        if (!m_fifo)
            return fail(error, ffmpegError(AVERROR(ENOMEM), "can't encode"));
        m_staging.assign(channels, std::vector<float>(size_t(m_frameSize)));
        // The plane pointers stay valid because m_staging is never resized after this.
        for (auto& plane : m_staging)
            m_stagingPlanes.push_back(plane.data());
    }
    return true;
}

bool AudioStreamEncoder::drainPackets(Error* error)
{
    for (;;) {
        const int status = avcodec_receive_packet(m_encoder, m_packet);
        // EAGAIN means the encoder wants more input, and EOF means it has been flushed. Both end
        // this round without an error.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return true;
        if (status < 0)
            return fail(error, ffmpegError(status, "can't encode the samples"));
        if (!m_output->write(m_packet, m_encoder, m_stream, error))
            return false;
    }
}

// Converts `frames` float frames into one encoder frame and sends it.
bool AudioStreamEncoder::encodeFrames(const float* const* samples, int frames, Error* error)
{
    if (frames <= 0)
        return true;
    // A new buffer is needed when this block is longer than the current one, or when the encoder
    // still references the last buffer. The buffer is sized to at least one encoder frame, so
    // later calls of that size reuse it.
    if (m_frame->nb_samples < frames || !av_frame_is_writable(m_frame)) {
        av_frame_unref(m_frame);
        m_frame->format = m_encoder->sample_fmt;
        m_frame->sample_rate = m_encoder->sample_rate;
        m_frame->nb_samples = std::max(frames, m_frameSize);
        int status = av_channel_layout_copy(&m_frame->ch_layout, &m_encoder->ch_layout);
        if (status >= 0)
            status = av_frame_get_buffer(m_frame, 0);
        if (status < 0)
            return fail(error, ffmpegError(status, "can't encode the samples"));
    }
    // nb_samples is set after the allocation, so a buffer sized for 1024 frames can carry a block
    // of 300.
    m_frame->nb_samples = frames;
    // Every encoder is handed the mix bounded (VNSampleRule::bounded: clipped at the
    // bound, NaN as silence), and none but a float PCM file a sample beyond full scale:
    // where the integer formats clip (by the converter below), a lossy encoder such as
    // AAC's refuses the whole file at values far beyond it.
    m_held.resize(m_channels);
    m_heldPlanes.resize(m_channels);
    for (uint32_t c = 0; c < m_channels; ++c) {
        std::vector<float>& held = m_held[c];
        held.assign(samples[c], samples[c] + frames);
        VNSampleFormat::boundMix(held.data(), held.size());
        // For example, 1.5 reaches an AAC or integer encoder as 1.0, but reaches a float PCM file
        // unchanged.
        if (!m_keepsBeyondFullScale)
            for (float& sample : held)
                sample = std::clamp(sample, -1.0f, 1.0f);
        m_heldPlanes[c] = held.data();
    }
    const int made = swr_convert(m_converter, m_frame->extended_data, frames,
        reinterpret_cast<const uint8_t**>(const_cast<const float**>(m_heldPlanes.data())), frames);
    // With equal rates the converter returns exactly `frames`. Any other count is treated as a
    // failure.
    if (made != frames)
        return fail(error, ffmpegError(made < 0 ? made : AVERROR_BUG, "can't convert the samples"));
    m_frame->pts = m_nextPts;
    // With 1024-frame blocks, the pts values run 0, 1024, 2048 and so on.
    m_nextPts += frames;
    const int status = avcodec_send_frame(m_encoder, m_frame);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't encode the samples"));
    return drainPackets(error);
}

// Sends one encoder frame from the FIFO; the last one may be short (or padded with
// silence for an encoder that takes only whole frames).
bool AudioStreamEncoder::sendFrame(bool last, Error* error)
{
    // The read takes at most one encoder frame, because the staging planes hold only m_frameSize
    // samples.
    const int available = std::min(av_audio_fifo_size(m_fifo), m_frameSize);
    if (available <= 0)
        return true;
    std::vector<void*> planes(m_channels);
    for (uint32_t c = 0; c < m_channels; ++c)
        planes[c] = m_staging[c].data();
    if (av_audio_fifo_read(m_fifo, planes.data(), available) < available)
        return fail(error, ffmpegError(AVERROR_BUG, "can't encode the samples"));
    int frames = available;
    // With a frame size of 1024 and 300 samples left, the last frame is sent as 300 when the codec
    // allows a short last frame. Otherwise 724 zeros are added and 1024 are sent.
    if (last && available < m_frameSize && !(m_encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
        for (auto& plane : m_staging)
            std::fill(plane.begin() + available, plane.end(), 0.0f);
        frames = m_frameSize;
    }
    return encodeFrames(m_stagingPlanes.data(), frames, error);
}

bool AudioStreamEncoder::append(const float* const* samples, int frames, Error* error)
{
    if (m_frameSize == 0)
        return encodeFrames(samples, frames, error);
    // After an append the FIFO always holds less than one frame. For example, with a frame size of
    // 1024, appending 2500 sends two frames and keeps 452.
    if (av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(const_cast<float**>(samples)), frames) < frames)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't encode the samples"));
    while (av_audio_fifo_size(m_fifo) >= m_frameSize)
        if (!sendFrame(false, error))
            return false;
    return true;
}

bool AudioStreamEncoder::finish(Error* error)
{
    // Only the leftover of less than one frame remains, so one sendFrame(true) empties the FIFO.
    if (m_fifo && !sendFrame(true, error))
        return false;
    // A null frame puts the encoder into draining, and drainPackets then collects the delayed
    // packets until EOF.
    const int status = avcodec_send_frame(m_encoder, nullptr);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't encode the samples"));
    return drainPackets(error);
}
