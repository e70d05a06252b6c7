#include "AudioFileReader.h"

#include "MediaFileOutput.h"
#include "VNAudioFileDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

struct AudioFileReader::FFmpeg {
    AVFormatContext* input = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    AVSampleFormat clientFormat = AV_SAMPLE_FMT_NONE;
    std::vector<uint8_t*> converted; // planes of the conversion buffer
    std::vector<uint8_t> convertedBytes;
    int convertedCapacity = 0;
    bool decoderFlushed = false;
    // What the resampler was made for: a frame of another shape would be read past
    // its planes.
    int inFormat = -1;
    int inRate = 0;
    int inChannels = 0;

    ~FFmpeg()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        if (fifo)
            av_audio_fifo_free(fifo);
        swr_free(&resampler);
        avcodec_free_context(&decoder);
        avformat_close_input(&input);
    }
};

AudioFileReader::~AudioFileReader() = default;

std::unique_ptr<AudioFileReader> AudioFileReader::open(const fs::path& url, Error* error)
{
    std::unique_ptr<AudioFileReader> reader(new AudioFileReader);
    reader->m_ff = std::make_unique<FFmpeg>();
    FFmpeg& ff = *reader->m_ff;
    const AVCodec* codec = nullptr;
    int status = VNOpenAudioInput(url, &ff.input, &codec);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't open " + url.string())), nullptr;
    ff.stream = status;
    const AVStream* stream = ff.input->streams[ff.stream];
    ff.decoder = avcodec_alloc_context3(codec);
    if (!ff.decoder)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't decode " + url.string())), nullptr;
    status = avcodec_parameters_to_context(ff.decoder, stream->codecpar);
    if (status >= 0)
        status = avcodec_open2(ff.decoder, codec, nullptr);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't decode " + url.string())), nullptr;
    if (ff.decoder->sample_rate <= 0 || ff.decoder->ch_layout.nb_channels <= 0)
        return fail(error, ffmpegError(AVERROR_INVALIDDATA, "no audio format in " + url.string())), nullptr;
    reader->m_sampleRate = uint32_t(ff.decoder->sample_rate);
    reader->m_channels = uint32_t(ff.decoder->ch_layout.nb_channels);
    const AVRational perFrame { 1, ff.decoder->sample_rate };
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        reader->m_length = av_rescale_q(stream->duration, stream->time_base, perFrame);
    else if (ff.input->duration != AV_NOPTS_VALUE && ff.input->duration > 0)
        reader->m_length = av_rescale(ff.input->duration, ff.decoder->sample_rate, AV_TIME_BASE);
    ff.packet = av_packet_alloc();
    ff.frame = av_frame_alloc();
    if (!ff.packet || !ff.frame)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't decode " + url.string())), nullptr;
    return reader;
}

bool AudioFileReader::setClientLayout(AudioSampleLayout layout, uint32_t maxChannels, Error* error)
{
    FFmpeg& ff = *m_ff;
    ff.clientFormat = layout == AudioSampleLayout::Int16Interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
    m_channels = std::min(m_channels, std::max(maxChannels, 1u));
    AVChannelLayout inLayout {};
    if (ff.decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, ff.decoder->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inLayout, &ff.decoder->ch_layout);
    AVChannelLayout outLayout {};
    if (int(m_channels) == inLayout.nb_channels)
        av_channel_layout_copy(&outLayout, &inLayout);
    else
        av_channel_layout_default(&outLayout, int(m_channels));
    int status = swr_alloc_set_opts2(&ff.resampler, &outLayout, ff.clientFormat, ff.decoder->sample_rate, &inLayout,
        ff.decoder->sample_fmt, ff.decoder->sample_rate, 0, nullptr);
    ff.inFormat = ff.decoder->sample_fmt;
    ff.inRate = ff.decoder->sample_rate;
    ff.inChannels = inLayout.nb_channels;
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status >= 0)
        status = swr_init(ff.resampler);
    if (status < 0)
        return fail(error, ffmpegError(status, "can't convert the samples"));
    ff.fifo = av_audio_fifo_alloc(ff.clientFormat, int(m_channels), 4096);
    if (!ff.fifo)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't convert the samples"));
    return true;
}

bool AudioFileReader::convertInto(const uint8_t** data, int samples, Error* error)
{
    FFmpeg& ff = *m_ff;
    const int room = swr_get_out_samples(ff.resampler, samples);
    if (room <= 0)
        return true;
    if (room > ff.convertedCapacity) {
        const bool planar = av_sample_fmt_is_planar(ff.clientFormat);
        const int planes = planar ? int(m_channels) : 1;
        const int bytes = av_samples_get_buffer_size(nullptr, int(m_channels), room, ff.clientFormat, 1);
        ff.convertedBytes.assign(size_t(bytes), 0);
        ff.converted.assign(size_t(planes), nullptr);
        const size_t planeBytes = size_t(bytes) / size_t(planes);
        for (int p = 0; p < planes; ++p)
            ff.converted[size_t(p)] = ff.convertedBytes.data() + size_t(p) * planeBytes;
        ff.convertedCapacity = room;
    }
    const int made = swr_convert(ff.resampler, ff.converted.data(), room, data, samples);
    if (made < 0)
        return fail(error, ffmpegError(made, "can't convert the samples"));
    if (made > 0 && av_audio_fifo_write(ff.fifo, reinterpret_cast<void**>(ff.converted.data()), made) < made)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't convert the samples"));
    return true;
}

bool AudioFileReader::decodeMore(Error* error)
{
    FFmpeg& ff = *m_ff;
    for (;;) {
        int status = avcodec_receive_frame(ff.decoder, ff.frame);
        if (status >= 0) {
            // A stream that changes its channels, rate or sample format mid-way (MPEG
            // audio may switch between mono and stereo) is refused, as the import does.
            if (ff.frame->format != ff.inFormat || ff.frame->sample_rate != ff.inRate
                || ff.frame->ch_layout.nb_channels != ff.inChannels) {
                av_frame_unref(ff.frame);
                return fail(error, ffmpegError(AVERROR_INVALIDDATA, "the audio format changes within the file"));
            }
            const bool converted
                = convertInto(const_cast<const uint8_t**>(ff.frame->extended_data), ff.frame->nb_samples, error);
            av_frame_unref(ff.frame);
            return converted;
        }
        if (status == AVERROR_EOF) {
            // Whatever the resampler still holds, then the end.
            if (!convertInto(nullptr, 0, error))
                return false;
            m_atEnd = true;
            return true;
        }
        if (status != AVERROR(EAGAIN))
            return fail(error, ffmpegError(status, "can't decode the samples"));
        if (ff.decoderFlushed)
            return fail(error, ffmpegError(AVERROR_BUG, "can't decode the samples"));
        status = av_read_frame(ff.input, ff.packet);
        if (status == AVERROR_EOF) {
            ff.decoderFlushed = true;
            status = avcodec_send_packet(ff.decoder, nullptr);
        } else if (status >= 0) {
            if (ff.packet->stream_index != ff.stream) {
                av_packet_unref(ff.packet);
                continue;
            }
            status = avcodec_send_packet(ff.decoder, ff.packet);
            av_packet_unref(ff.packet);
        }
        if (status < 0)
            return fail(error, ffmpegError(status, "can't read the samples"));
    }
}

int64_t AudioFileReader::read(uint8_t* const* out, int frames, Error* error)
{
    FFmpeg& ff = *m_ff;
    if (!ff.fifo && !setClientLayout(AudioSampleLayout::Int16Interleaved, m_channels, error))
        return -1;
    while (av_audio_fifo_size(ff.fifo) < frames && !m_atEnd)
        if (!decodeMore(error))
            return -1;
    const int take = std::min(frames, av_audio_fifo_size(ff.fifo));
    if (take > 0 && av_audio_fifo_read(ff.fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(out)), take) < take)
        return fail(error, ffmpegError(AVERROR_BUG, "can't read the samples")), -1;
    m_position += take;
    return take;
}
