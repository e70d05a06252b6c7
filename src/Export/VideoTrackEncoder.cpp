/*
 * Encodes an audio file and one still picture into an MP4: the picture becomes an H.264 stream at
 * one frame per second, and the audio is read in blocks of 1024 frames and encoded as AAC.
 * encodeWithProgress runs encode on a detached thread and then queues the completion on the main
 * queue. encode interleaves the two streams: before each audio block is appended, every video
 * frame that starts before that block's end is sent. On any failure the output is abandoned and
 * the error is returned to the completion.
 */
#include "VideoTrackEncoder.h"

#include "AudioFileReader.h"
#include "AudioTypes.h"
#include "Localization.h"
#include "MainRunLoop.h"
#include "MediaFileOutput.h"
#include "ThreadName.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int kAudioFramesPerRead = 1024;
constexpr int64_t kVideoBitRate = 1200000;
constexpr int64_t kAudioBitRate = 192000;
// Video time is counted in tenths of a second; one frame per second.
constexpr AVRational kVideoTimeBase { 1, 10 };
// Ten ticks of the 1/10 s time base make each frame last one second.
constexpr int64_t kVideoTicksPerFrame = 10;

// The H.264 stream: one picture, converted once, sent again each second.
class StillVideoStream {
public:
    ~StillVideoStream()
    {
        av_frame_free(&m_picture);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_encoder);
    }

    bool open(MediaFileOutput& output, const StillImage& image, Error* error)
    {
        m_output = &output;
        // YUV420P needs even dimensions, so an odd size is rounded down, e.g. 641x481 becomes
        // 640x480; the size check still uses the full width and height because source rows are
        // image.width * 4 bytes apart.
        const int width = image.width & ~1;
        const int height = image.height & ~1;
        if (width < 2 || height < 2 || image.bgra.size() < size_t(image.width) * size_t(image.height) * 4)
            return fail(error, ffmpegError(AVERROR(EINVAL), "the video picture is empty"));
        // The libx264 encoder is preferred by name; any other registered H.264 encoder is the
        // fallback.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec)
            return fail(error, Error::cocoa(3328, localized("Unsupported file type") + " (H.264)"));
        m_encoder = avcodec_alloc_context3(codec);
        m_packet = av_packet_alloc();
        m_picture = av_frame_alloc();
        if (!m_encoder || !m_packet || !m_picture)
            return fail(error, ffmpegError(AVERROR(ENOMEM), "can't make the video encoder"));
        m_encoder->width = width;
        m_encoder->height = height;
        m_encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        m_encoder->time_base = kVideoTimeBase;
        m_encoder->framerate = AVRational { 1, 1 };
        m_encoder->bit_rate = kVideoBitRate;
        // A repeated picture gains nothing from reordering, and without it every frame
        // is stored at its own time from 0 on.
        m_encoder->max_b_frames = 0;
        output.prepareEncoder(m_encoder);
        // x264 reports its settings and statistics at length; errors are enough.
        AVDictionary* options = nullptr;
        if (std::string_view(codec->name) == "libx264")
            av_dict_set(&options, "x264-params", "log=0", 0);
        int status = avcodec_open2(m_encoder, codec, &options);
        av_dict_free(&options);
        if (status < 0)
            return fail(error, ffmpegError(status, "can't encode H.264 video"));
        // The stream is added only after avcodec_open2 has succeeded on the configured context.
        m_stream = output.addStream(m_encoder, error);
        if (!m_stream)
            return false;

        m_picture->format = AV_PIX_FMT_YUV420P;
        m_picture->width = width;
        m_picture->height = height;
        status = av_frame_get_buffer(m_picture, 0);
        if (status < 0)
            return fail(error, ffmpegError(status, "can't make the video picture"));
        // The picture's own rows and stride; an odd last column or row is left out.
        SwsContext* scaler = sws_getContext(
            width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scaler)
            return fail(error, ffmpegError(AVERROR(EINVAL), "can't convert the video picture"));
        const uint8_t* source[4] = { image.bgra.data(), nullptr, nullptr, nullptr };
        const int sourceStride[4] = { image.width * 4, 0, 0, 0 };
        // The picture is converted once here; send reuses this same frame for every second of the
        // video, changing only its pts.
        sws_scale(scaler, source, sourceStride, 0, height, m_picture->data, m_picture->linesize);
        sws_freeContext(scaler);
        return true;
    }

    // Frame `index`, shown from `index` seconds on.
    bool send(int64_t index, Error* error)
    {
        // Frame 3, for example, gets pts 30, which is 3.0 s in the 1/10 s time base.
        m_picture->pts = index * kVideoTicksPerFrame;
        const int status = avcodec_send_frame(m_encoder, m_picture);
        if (status < 0)
            return fail(error, ffmpegError(status, "can't encode the video"));
        return drain(error);
    }

    bool finish(Error* error)
    {
        // A null frame flushes the encoder; drain then writes the held-back packets until it sees
        // AVERROR_EOF.
        const int status = avcodec_send_frame(m_encoder, nullptr);
        if (status < 0)
            return fail(error, ffmpegError(status, "can't encode the video"));
        return drain(error);
    }

private:
    bool drain(Error* error)
    {
        for (;;) {
            const int status = avcodec_receive_packet(m_encoder, m_packet);
            // EAGAIN means the encoder wants more input before it can give a packet; EOF comes
            // only after the flush in finish.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return true;
            if (status < 0)
                return fail(error, ffmpegError(status, "can't encode the video"));
            // Each picture stays for one second, the last one too.
            m_packet->duration = kVideoTicksPerFrame;
            if (!m_output->write(m_packet, m_encoder, m_stream, error))
                return false;
        }
    }

    MediaFileOutput* m_output = nullptr;
    AVCodecContext* m_encoder = nullptr;
    AVStream* m_stream = nullptr;
    AVFrame* m_picture = nullptr;
    AVPacket* m_packet = nullptr;
};

} // namespace

std::shared_ptr<VideoTrackEncoder> VideoTrackEncoder::initWithFrameImage(StillImage image)
{
    return std::shared_ptr<VideoTrackEncoder>(new VideoTrackEncoder(std::move(image)));
}

void VideoTrackEncoder::encodeWithProgress(Progress progress, Completion completion)
{
    // The thread holds a shared pointer to the encoder, and the queued completion holds it too, so
    // the encoder outlives both the encode and the completion call.
    std::thread([self = shared_from_this(), progress = std::move(progress), completion = std::move(completion)] {
        nameCurrentThread("VideoEncoder");
        std::optional<Error> error;
        try {
            error = self->encode(progress);
        } catch (const std::exception& exception) {
            // An exception is turned into an error so that the completion is still called with a
            // failure.
            error = Error { "std::exception", 0, exception.what() };
        }
        // Queued after every progress call, so it runs after them.
        MainRunLoop::main().dispatchAsync([self, completion, error] {
            if (completion)
                completion(error);
        });
    }).detach();
}

std::optional<Error> VideoTrackEncoder::encode(const Progress& progress)
{
    Error error;
    std::unique_ptr<AudioFileReader> source = AudioFileReader::open(m_sourceURL, &error);
    // Planar float gives each channel its own buffer, which matches the per-channel planes below.
    if (!source || !source->setClientLayout(AudioSampleLayout::FloatPlanar, AudioBufferList::kMaxBuffers, &error))
        return error;
    const uint32_t rate = source->sampleRate();
    const uint32_t channels = source->channels();

    MediaFileOutput output;
    StillVideoStream video;
    AudioStreamEncoder audio;
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    // The comma expression abandons the partial output first and then returns the error.
    if (!output.create(m_destinationURL, "mp4", &error) || !video.open(output, m_frameImage, &error))
        return output.abandon(), error;
    if (!aac)
        return output.abandon(), Error::cocoa(3328, localized("Unsupported file type") + " (AAC)");
    if (!audio.open(output, aac, { AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0, kAudioBitRate }, rate, channels, &error)
        || !output.open(&error))
        return output.abandon(), error;

    // One plane of kAudioFramesPerRead floats per channel; buffers holds their raw pointers for
    // the reader and the AAC encoder.
    std::vector<std::vector<float>> planes(channels, std::vector<float>(kAudioFramesPerRead));
    std::vector<uint8_t*> buffers;
    for (auto& plane : planes)
        buffers.push_back(reinterpret_cast<uint8_t*>(plane.data()));
    const int64_t length = source->lengthInFrames();
    int64_t position = 0;
    for (;;) {
        const int64_t frames = source->read(buffers.data(), kAudioFramesPerRead, &error);
        if (frames < 0)
            return output.abandon(), error;
        // Every picture shown before the end of this block goes in first.
        while (int64_t(m_frameIndex) * rate < position + frames) {
            if (!video.send(m_frameIndex, &error))
                return output.abandon(), error;
            ++m_frameIndex;
        }
        if (!audio.append(reinterpret_cast<const float* const*>(buffers.data()), int(frames), &error))
            return output.abandon(), error;
        position += frames;
        if (progress) {
            // When the source reports no length the progress stays at 0.5; otherwise the ratio is
            // capped at 1.
            const float value = length < 1 ? 0.5f : float(std::min(1.0, double(position) / double(length)));
            MainRunLoop::main().dispatchAsync([progress, value] { progress(value); });
        }
        // A short read, zero frames included, is the end of the source; its frames have already
        // been appended above.
        if (frames < kAudioFramesPerRead)
            break;
    }
    // Both encoders are flushed before the file is closed, so their last packets are written
    // before the container is finished.
    if (!video.finish(&error) || !audio.finish(&error) || !output.close(&error))
        return output.abandon(), error;
    return std::nullopt;
}
