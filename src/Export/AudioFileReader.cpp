/*
 * Opens an audio file with FFmpeg and sets up its decoder and packet stepper. The output layout is
 * fixed later, by setClientLayout or by the first read: a converter to the chosen format and
 * channel count that feeds an audio FIFO. read fills the FIFO one packet at a time through
 * decodeMore until it holds the frames asked for or the file ends, then copies them out. All
 * FFmpeg objects live in a private struct that frees them when the reader goes.
 */
#include "AudioFileReader.h"

#include "MediaFileOutput.h"
#include "VNAudioFileDecoder.h"
#include "VNFrameConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Where converted samples go.
VNFrameConverter::Sink into(AVAudioFifo* fifo)
{
    // Succeeds only when the FIFO accepted every converted frame.
    return [fifo](uint8_t* const* planes, int, int frames) {
        return av_audio_fifo_write(fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(planes)), frames) >= frames;
    };
}

// `done`, or the reason the conversion stopped in `error`.
bool converted(bool done, const VNFrameConverter& converter, Error* error)
{
    // Turns the converter's recorded failure into an Error, with a distinct text when the audio
    // format changes mid-stream.
    if (done)
        return true;
    switch (converter.failure()) {
    case VNFrameConverter::Failure::Sink:
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't convert the samples"));
    case VNFrameConverter::Failure::Changed:
        return fail(error, ffmpegError(AVERROR_INVALIDDATA, "the audio format changes within the file"));
    default:
        return fail(error, ffmpegError(converter.status(), "can't convert the samples"));
    }
}

} // namespace

struct AudioFileReader::FFmpeg {
    AVFormatContext* input = nullptr;
    AVCodecContext* decoder = nullptr;
    std::optional<VNFrameConverter> converter;
    AVAudioFifo* fifo = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    std::optional<VNPacketDecoder> packets;

    ~FFmpeg()
    {
        // The packet decoder holds references to the input, decoder, packet and frame, so it goes
        // first.
        packets.reset();
        av_frame_free(&frame);
        av_packet_free(&packet);
        if (fifo)
            av_audio_fifo_free(fifo);
        converter.reset();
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
    // Answers the stream index on success or a negative AVERROR code on failure.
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
    // A zero rate or channel count is refused here, before the rate becomes the denominator of
    // perFrame.
    if (ff.decoder->sample_rate <= 0 || ff.decoder->ch_layout.nb_channels <= 0)
        return fail(error, ffmpegError(AVERROR_INVALIDDATA, "no audio format in " + url.string())), nullptr;
    reader->m_sampleRate = uint32_t(ff.decoder->sample_rate);
    reader->m_channels = uint32_t(ff.decoder->ch_layout.nb_channels);
    const AVRational perFrame { 1, ff.decoder->sample_rate };
    // Prefers the stream duration, rescaled from its time base to frames; otherwise it uses the
    // container duration in AV_TIME_BASE units. For example, 2,500,000 at 44100 Hz gives 110250
    // frames. With neither, the length stays 0.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        reader->m_length = av_rescale_q(stream->duration, stream->time_base, perFrame);
    else if (ff.input->duration != AV_NOPTS_VALUE && ff.input->duration > 0)
        reader->m_length = av_rescale(ff.input->duration, ff.decoder->sample_rate, AV_TIME_BASE);
    ff.packet = av_packet_alloc();
    ff.frame = av_frame_alloc();
    if (!ff.packet || !ff.frame)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't decode " + url.string())), nullptr;
    // The encoders read every frame the packets decode, as the file holds them.
    ff.packets.emplace(*ff.input, *stream, *ff.decoder, *ff.packet, *ff.frame, nullptr);
    return reader;
}

bool AudioFileReader::setClientLayout(AudioSampleLayout layout, uint32_t maxChannels, Error* error)
{
    FFmpeg& ff = *m_ff;
    const AVSampleFormat format
        = layout == AudioSampleLayout::Int16Interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
    // A maxChannels of 0 counts as 1, and the count never rises above the file's: 6 file channels
    // with a maximum of 2 give 2.
    m_channels = std::min(m_channels, std::max(maxChannels, 1u));
    // The encoders were told the channels and rate before the first block: a stream
    // that changes its shape mid-way (MPEG audio may switch between mono and stereo) is
    // refused, as announced.
    ff.converter.emplace(VNFrameConverter::Output {
        format, 0, VNFrameConverter::Channels::Exactly, int(m_channels), VNFrameConverter::OnChange::Refuse, false });
    if (!ff.converter->prepare(ff.decoder->sample_fmt, ff.decoder->sample_rate, ff.decoder->ch_layout))
        return fail(error, ffmpegError(ff.converter->status(), "can't convert the samples"));
    // The FIFO is made for the final format and channel count, so its layout matches the
    // converter's output.
    ff.fifo = av_audio_fifo_alloc(format, int(m_channels), 4096);
    if (!ff.fifo)
        return fail(error, ffmpegError(AVERROR(ENOMEM), "can't convert the samples"));
    return true;
}

bool AudioFileReader::decodeMore(Error* error)
{
    FFmpeg& ff = *m_ff;
    VNFrameConverter& converter = *ff.converter;
    // Each step decodes one packet and converts every frame it yields into the FIFO; no stop means
    // the caller should keep going.
    const std::optional<VNDecodeStop> stop = ff.packets->step(
        [&](const AVFrame& frame, int frames) { return converter.convert(frame, frames, into(ff.fifo)); });
    if (!stop)
        return true;
    switch (stop->where) {
    case VNDecodeStop::End:
        // Whatever the resampler still holds, then the end.
        m_atEnd = true;
        return converted(converter.drain(into(ff.fifo)), converter, error);
    case VNDecodeStop::Refused:
        // The packet loop stopped because the converter refused a frame, so its own failure is
        // reported.
        return converted(false, converter, error);
    case VNDecodeStop::Receive:
        return fail(error, ffmpegError(stop->status, "can't decode the samples"));
    case VNDecodeStop::Read:
    case VNDecodeStop::Send:
        break;
    }
    return fail(error, ffmpegError(stop->status, "can't read the samples"));
}

int64_t AudioFileReader::read(uint8_t* const* out, int frames, Error* error)
{
    FFmpeg& ff = *m_ff;
    // Reading without choosing a layout first selects interleaved 16-bit samples at the file's
    // channel count.
    if (!ff.fifo && !setClientLayout(AudioSampleLayout::Int16Interleaved, m_channels, error))
        return -1;
    // Near the end of the file this returns short: asking for 1024 frames with 300 left gives 300,
    // and the next call gives 0.
    while (av_audio_fifo_size(ff.fifo) < frames && !m_atEnd)
        if (!decodeMore(error))
            return -1;
    const int take = std::min(frames, av_audio_fifo_size(ff.fifo));
    // A zero take skips the FIFO read altogether.
    if (take > 0 && av_audio_fifo_read(ff.fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(out)), take) < take)
        return fail(error, ffmpegError(AVERROR_BUG, "can't read the samples")), -1;
    m_position += take;
    return take;
}
