// The import of KRAudioSegment: any audio file FFmpeg decodes becomes one mono segment
// file per channel of the target description.

#include "KRAudioSegment.h"

#include "AtomicFile.h"
#include "KRSoundSession.h"
#include "Localization.h"
#include "Log.h"
#include "VNAudioFileDecoder.h"
#include "VNDiskSpace.h"
#include "VNFrameConverter.h"
#include "VNTemporaryFileURL.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How the samples of the target description are made from what the resampler gives.
enum class Target { Signed8, Signed16, Fixed824, Signed32, Float32 };

std::optional<Target> targetFor(const StreamDescription& d)
{
    if (d.formatID != kAudioFormatLinearPCM || d.sampleRate < 1 || d.channelsPerFrame < 1 || d.channelsPerFrame > 2)
        return std::nullopt;
    if (d.isFloat())
        return d.bitsPerChannel == 32 && d.bytesPerFrame == 4 ? std::optional(Target::Float32) : std::nullopt;
    if (d.fractionBits() == 24 && d.bytesPerFrame == 4)
        return Target::Fixed824;
    if (d.fractionBits() != 0)
        return std::nullopt;
    switch (d.bitsPerChannel) {
    case 8:
        return d.bytesPerFrame == 1 ? std::optional(Target::Signed8) : std::nullopt;
    case 16:
        return d.bytesPerFrame == 2 ? std::optional(Target::Signed16) : std::nullopt;
    case 32:
        return d.bytesPerFrame == 4 ? std::optional(Target::Signed32) : std::nullopt;
    }
    return std::nullopt;
}

AVSampleFormat resamplerFormat(Target target)
{
    switch (target) {
    case Target::Signed8:
        return AV_SAMPLE_FMT_U8P;
    case Target::Signed16:
        return AV_SAMPLE_FMT_S16P;
    case Target::Fixed824:
    case Target::Signed32:
        return AV_SAMPLE_FMT_S32P;
    case Target::Float32:
        return AV_SAMPLE_FMT_FLTP;
    }
    return AV_SAMPLE_FMT_NONE;
}

// Turns the resampler's planar samples into the segment format, in place.
void finish(Target target, uint8_t* plane, size_t samples)
{
    if (target == Target::Signed8) {
        for (size_t i = 0; i < samples; ++i)
            plane[i] ^= 0x80; // offset binary to two's complement
    } else if (target == Target::Fixed824) {
        auto* values = reinterpret_cast<int32_t*>(plane);
        for (size_t i = 0; i < samples; ++i)
            values[i] >>= 7; // full scale 2^31 to 2^24, arithmetic shift
    }
}

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string megabytes(double bytes) { return formatString("%.0f MB", std::ceil(bytes / 1e6)); }

// What a session holds at most, as the user reads it.
constexpr double kMaxSeconds = KRSoundSession::kMaxTimelineSeconds;
constexpr const char* kMaxSessionLength = "the 24 hours a session holds";

// A write failure as the user reads it: a full disk says so.
std::string writeProblem(int code)
{
    return code == ENOSPC || code == EDQUOT ? std::string("the disk is full") : std::string(std::strerror(code));
}

// What a channel file holds at most: its RIFF sizes count in 32 bits.
constexpr uint64_t kMaxChannelBytes = UINT32_MAX - 38;

// Where the sample data of a RIFF/WAVE or AIFF file claims to end, from its own chunk
// table. FFmpeg quietly plays a cut file up to where it stops, so a cut is found by
// comparing this with the file's size. None for other containers or unknown sizes.
std::optional<uint64_t> declaredDataEnd(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    uint8_t head[12];
    std::optional<uint64_t> end;
    if (::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head)) {
        const bool riff = std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
        const bool aiff = std::memcmp(head, "FORM", 4) == 0
            && (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0);
        const char* dataChunk = riff ? "data" : "SSND";
        uint64_t offset = 12;
        for (int chunk = 0; (riff || aiff) && chunk < 64; ++chunk) {
            uint8_t header[8];
            if (::pread(fd, header, sizeof header, off_t(offset)) != ssize_t(sizeof header))
                break;
            const uint32_t size = riff
                ? uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24
                : uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8
                    | uint32_t(header[7]);
            if (std::memcmp(header, dataChunk, 4) == 0) {
                if (size != 0xFFFFFFFFu && size != 0) // streamed files leave the size open
                    end = offset + 8 + size;
                break;
            }
            offset += 8 + size + (size & 1);
        }
    }
    ::close(fd);
    return end;
}

// One output file: the header, then the samples through a large buffer.
class ChannelFile {
public:
    explicit ChannelFile(fs::path url)
        : m_url(std::move(url))
    {
    }
    ~ChannelFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ChannelFile(const ChannelFile&) = delete;
    ChannelFile& operator=(const ChannelFile&) = delete;

    bool create(const uint8_t* header)
    {
        m_fd = ::open(m_url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0)
            return false;
        m_created = true;
        m_buffer.reserve(kBufferSize);
        return append(header, kKRWaveHeaderSize);
    }

    bool append(const uint8_t* bytes, size_t count)
    {
        while (count) {
            const size_t take = std::min(count, kBufferSize - m_buffer.size());
            m_buffer.insert(m_buffer.end(), bytes, bytes + take);
            bytes += take;
            count -= take;
            if (m_buffer.size() == kBufferSize && !drain())
                return false;
        }
        return true;
    }

    bool drain()
    {
        size_t done = 0;
        while (done < m_buffer.size()) {
            const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        m_buffer.clear();
        return true;
    }

    // Writes the final header over the first one, syncs and closes: a session saved
    // after the import must never point at a file a crash leaves short.
    bool finish(const uint8_t* header)
    {
        if (!drain() || ::pwrite(m_fd, header, kKRWaveHeaderSize, 0) != ssize_t(kKRWaveHeaderSize)
            || ::fsync(m_fd) != 0)
            return false;
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

    void remove()
    {
        if (m_created)
            ::unlink(m_url.c_str());
    }

    const fs::path& url() const { return m_url; }

private:
    static constexpr size_t kBufferSize = 1 << 18;
    fs::path m_url;
    int m_fd = -1;
    bool m_created = false;
    std::vector<uint8_t> m_buffer;
};

class Importer {
public:
    Importer(const KRImportSource& source, const StreamDescription& format, Target target, Error* error,
        const KRAudioSegment::ImportStep& step)
        : m_url(source.file())
        , m_shown(source.shown())
        , m_format(format)
        , m_target(target)
        , m_error(error)
        , m_step(step)
        // Float inside: the resampler works fastest so, and it holds every 8-, 16- and
        // 24-bit sample exactly; with integer input it would otherwise pick 32-bit integers.
        , m_converter({ resamplerFormat(target), int(format.sampleRate), VNFrameConverter::Channels::Exactly,
              int(format.channelsPerFrame), VNFrameConverter::OnChange::Follow, true })
    {
    }

    ~Importer()
    {
        avcodec_free_context(&m_decoder);
        avformat_close_input(&m_input);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        if (!m_succeeded)
            for (auto& file : m_files)
                file->remove();
    }

    std::shared_ptr<KRAudioSegment> run(const fs::path& folder)
    {
        if (!open() || !fits(folder) || !createFiles(folder) || !decodeAll() || !checkComplete()
            || !finishFiles(folder))
            return nullptr;
        auto segment = std::make_shared<KRAudioSegment>();
        for (auto& file : m_files) {
            Error mapError;
            auto mapped = VNMemoryMappedFile::map(file->url(), true, &mapError);
            // Its words name our segment file, which the user has never seen.
            if (!mapped)
                return failed(formatString("The audio of %s cannot be read back from the disk", m_shown.c_str()));
            segment->addChannelMapFile(mapped, { kKRWaveHeaderSize, mapped->length() - kKRWaveHeaderSize });
        }
        segment->setRange({ 0, double(m_frames) / m_format.sampleRate });
        m_succeeded = true;
        return segment;
    }

private:
    // The description names the file as the user knows it; the log adds what was read.
    std::nullptr_t failed(const std::string& description, int code = EIO)
    {
        logLine("%s (reading %s)", description.c_str(), m_url.c_str());
        fail(m_error, Error::cocoa(code, description));
        return nullptr;
    }

    bool open()
    {
        const AVCodec* codec = nullptr;
        int status = VNOpenAudioInput(m_url, &m_input, &codec);
        if (status < 0 || !codec) {
            failed(formatString("The file %s holds no audio that can be read (%s)", m_shown.c_str(),
                       status < 0 ? avError(status).c_str() : "no decoder for it"),
                EINVAL);
            return false;
        }
        m_stream = m_input->streams[status];
        m_decoder = avcodec_alloc_context3(codec);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        if (!m_decoder || !m_packet || !m_frame
            || (status = avcodec_parameters_to_context(m_decoder, m_stream->codecpar)) < 0
            || (status = avcodec_open2(m_decoder, codec, nullptr)) < 0) {
            failed(formatString("The audio of %s cannot be decoded (%s)", m_shown.c_str(), avError(status).c_str()));
            return false;
        }
        m_inputRate = m_decoder->sample_rate;
        m_length.emplace(*m_input, *m_stream);
        return true;
    }

    // How long the container says its audio lasts; 0 when it says nothing.
    double statedSeconds() const
    {
        if (m_stream->duration > 0 && m_stream->time_base.num > 0 && m_stream->time_base.den > 0)
            return double(m_stream->duration) * av_q2d(m_stream->time_base);
        if (m_input->duration > 0)
            return double(m_input->duration) / AV_TIME_BASE;
        return 0;
    }

    // Refuses before anything is written what the session could not hold, nor the disk:
    // the length the file states, at the session's rate, in every channel file (a header
    // claiming 1 Hz turns a few kilobytes into hours of audio).
    bool fits(const fs::path& folder)
    {
        const double seconds = statedSeconds();
        // A length guessed from the bit rate only sizes the room; the decoding itself
        // stops at the session's limit.
        const bool stated = m_input->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
        if (stated && seconds > kMaxSeconds) {
            failed(formatString("The audio file %s lasts %.0f hours, longer than %s", m_shown.c_str(), seconds / 3600,
                       kMaxSessionLength),
                EFBIG);
            return false;
        }
        if (stated)
            m_statedFrames = seconds * m_format.sampleRate;
        const double perChannel = std::ceil(seconds * m_format.sampleRate) * m_format.bytesPerFrame;
        if (perChannel > double(kMaxChannelBytes)) {
            failed(formatString("The audio file %s is too long to import: at the session's format it needs %s per "
                                "channel, and a channel file holds at most 4 GB",
                       m_shown.c_str(), megabytes(perChannel).c_str()),
                EFBIG);
            return false;
        }
        const double needed = (perChannel + kKRWaveHeaderSize) * m_format.channelsPerFrame;
        const uint64_t room = VNExpansionLimit(folder, UINT64_MAX);
        if (needed > double(room)) {
            const std::optional<uint64_t> free = VNFreeBytes(folder);
            failed(formatString("There is no room on the disk for %s: its audio needs %s, and %s of the %s free can "
                                "be spared (some is kept for recording)",
                       m_shown.c_str(), megabytes(needed).c_str(), megabytes(double(room)).c_str(),
                       free ? megabytes(double(*free)).c_str() : "unknown space"),
                ENOSPC);
            return false;
        }
        return true;
    }

    bool createFiles(const fs::path& folder)
    {
        const fs::path base = VNTemporaryFileURL(folder);
        if (base.empty()) {
            logLine("No file can be made in %s", folder.c_str());
            failed(formatString("The audio of %s cannot be stored: its folder cannot be written", m_shown.c_str()),
                EACCES);
            return false;
        }
        StreamDescription mono = m_format;
        mono.channelsPerFrame = 1;
        KRInitWaveHeader(m_header, &mono);
        for (uint32_t channel = 0; channel < m_format.channelsPerFrame; ++channel) {
            fs::path url = base;
            url += "." + std::to_string(channel) + ".wav";
            m_files.push_back(std::make_unique<ChannelFile>(url));
            if (!m_files.back()->create(m_header)) {
                const int code = errno;
                failed(
                    formatString("The audio of %s cannot be stored: %s", m_shown.c_str(), writeProblem(code).c_str()),
                    code);
                return false;
            }
        }
        return true;
    }

    // Appends converted samples to the channel files.
    bool append(uint8_t* const* planes, int frames)
    {
        for (size_t channel = 0; channel < m_files.size(); ++channel) {
            finish(m_target, planes[channel], size_t(frames));
            if (!m_files[channel]->append(planes[channel], size_t(frames) * m_format.bytesPerFrame)) {
                const int code = errno;
                failed(formatString(
                           "The audio of %s could not be written: %s", m_shown.c_str(), writeProblem(code).c_str()),
                    code);
                return false;
            }
        }
        m_frames += uint64_t(frames);
        // Each piece the converter hands over is a moment to move the progress and hear a
        // cancel: one decoded packet may be hours of audio at the session's rate.
        if (!stepOn())
            return false;
        // What the file did not state, or stated wrong, still stops where a session does.
        if (double(m_frames) > kMaxSeconds * m_format.sampleRate) {
            failed(formatString("The audio file %s lasts longer than %s", m_shown.c_str(), kMaxSessionLength), EFBIG);
            return false;
        }
        if (uint64_t(m_frames) * m_format.bytesPerFrame > kMaxChannelBytes) {
            failed(formatString(
                       "The audio file %s is too long to import: a channel file holds at most 4 GB", m_shown.c_str()),
                EFBIG);
            return false;
        }
        return true;
    }

    // Tells the step how far the import is; false once it asks to stop.
    bool stepOn()
    {
        if (m_step && !m_step(progress()))
            m_cancelled = true;
        return !m_cancelled;
    }

    // Reports what stopped the converter; a refusal of the sink is reported already.
    bool conversionFailed()
    {
        switch (m_converter.failure()) {
        case VNFrameConverter::Failure::Sink:
            if (m_cancelled)
                failed(formatString("The import of %s was cancelled", m_shown.c_str()),
                    KRAudioSegment::kImportCancelledError);
            break;
        case VNFrameConverter::Failure::Convert:
            failed(formatString(
                "The samples of %s cannot be converted (%s)", m_shown.c_str(), avError(m_converter.status()).c_str()));
            break;
        default:
            failed(formatString("The audio of %s cannot be converted to the session's format (%s)", m_shown.c_str(),
                avError(m_converter.status()).c_str()));
            break;
        }
        return false;
    }

    // A packet the decoder refuses is audio lost: the import fails rather than close
    // the gap and pass for the whole file.
    bool undecodable(int status)
    {
        if (cutShort())
            return false;
        const double at = m_inputRate > 0 ? double(m_length->kept()) / m_inputRate : 0.0;
        failed(formatString("The audio file %s is damaged: the audio after %.3f s cannot be decoded (%s)",
                   m_shown.c_str(), at, avError(status).c_str()),
            status == AVERROR_INVALIDDATA ? EILSEQ : EIO);
        return false;
    }

    // The share of the file read so far, by its bytes: the one measure every container has.
    double readShare() const
    {
        const int64_t size = m_input && m_input->pb ? avio_size(m_input->pb) : 0;
        return size > 0 ? double(avio_tell(m_input->pb)) / double(size) : 0.0;
    }

    // The share of the import done: of the length the file states, where it states one
    // (a few bytes may stand for hours), else of its bytes read.
    double progress() const
    {
        return m_statedFrames > 0 ? std::min(1.0, double(m_frames) / m_statedFrames) : readShare();
    }

    bool decodeAll()
    {
        const VNFrameConverter::Sink sink
            = [this](uint8_t* const* planes, int, int frames) { return append(planes, frames); };
        const VNDecodeStop stop = VNDecodeStream(*m_input, *m_stream, *m_decoder, *m_packet, *m_frame, *m_length,
            [&](const AVFrame& frame, int frames) { return stepOn() && m_converter.convert(frame, frames, sink); });
        switch (stop.where) {
        case VNDecodeStop::End:
            break;
        case VNDecodeStop::Refused:
            if (m_cancelled) {
                failed(formatString("The import of %s was cancelled", m_shown.c_str()),
                    KRAudioSegment::kImportCancelledError);
                return false;
            }
            return conversionFailed();
        case VNDecodeStop::Read:
            failed(formatString("The file %s could not be read (%s)", m_shown.c_str(), avError(stop.status).c_str()));
            return false;
        case VNDecodeStop::Send:
        case VNDecodeStop::Receive:
            return undecodable(stop.status);
        }
        if (!m_converter.drain(sink))
            return conversionFailed();
        // Such samples would have to be made up: the file is refused rather than imported
        // with silence where it says nothing.
        if (const uint64_t bad = m_converter.corruptSamples()) {
            failed(formatString(localizedPlural((long long)bad,
                                    "The audio file %s is damaged: %llu of its samples is one no recording can hold "
                                    "(not a number, or louder than +120 dBFS)",
                                    "The audio file %s is damaged: %llu of its samples are ones no recording can hold "
                                    "(not numbers, or louder than +120 dBFS)")
                                    .c_str(),
                       m_shown.c_str(), (unsigned long long)bad),
                EILSEQ);
            return false;
        }
        if (m_frames == 0) {
            failed(formatString("The file %s holds no audio that can be decoded", m_shown.c_str()), EINVAL);
            return false;
        }
        return true;
    }

    // Fails the import when the file's own chunk table promises more bytes than it holds.
    bool cutShort()
    {
        std::error_code ec;
        const uint64_t fileSize = fs::file_size(m_url, ec);
        const auto end = declaredDataEnd(m_url);
        if (!end || ec || *end <= fileSize)
            return false;
        failed(formatString("The audio file %s is truncated: its samples end at byte %llu of %llu promised",
                   m_shown.c_str(), (unsigned long long)fileSize, (unsigned long long)*end),
            EIO);
        return true;
    }

    // A file cut short (its header promises more than is there) is an error, not a
    // shorter take: decoded frames are checked against the stream's own duration where
    // the container states one, less only what the file declares as padding.
    bool checkComplete()
    {
        if (cutShort())
            return false;
        if (int64_t expected = 0; !m_length->complete(&expected)) {
            failed(formatString("The audio file %s is truncated: %lld of %lld frames could be read", m_shown.c_str(),
                       (long long)m_length->kept(), (long long)expected),
                EIO);
            return false;
        }
        return true;
    }

    bool finishFiles(const fs::path& folder)
    {
        KRPatchWaveHeaderSizes(m_header, uint32_t(m_frames * m_format.bytesPerFrame));
        for (auto& file : m_files)
            if (!file->finish(m_header)) {
                const int code = errno;
                failed(formatString(
                           "The audio of %s could not be written: %s", m_shown.c_str(), writeProblem(code).c_str()),
                    code);
                return false;
            }
        if (!syncFolder(folder)) {
            const int code = errno;
            failed(formatString("The audio of %s could not be stored: %s", m_shown.c_str(), writeProblem(code).c_str()),
                code);
            return false;
        }
        return true;
    }

    fs::path m_url;
    std::string m_shown;
    StreamDescription m_format;
    Target m_target;
    Error* m_error;
    const KRAudioSegment::ImportStep& m_step;
    bool m_cancelled = false;
    double m_statedFrames = 0; // at the session's rate; 0 when the file states no length

    AVFormatContext* m_input = nullptr;
    AVStream* m_stream = nullptr;
    AVCodecContext* m_decoder = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_inputRate = 0;
    VNFrameConverter m_converter;
    std::vector<std::unique_ptr<ChannelFile>> m_files;
    uint8_t m_header[kKRWaveHeaderSize] = {};
    uint64_t m_frames = 0;
    std::optional<VNStatedLength> m_length;
    bool m_succeeded = false;
};

} // namespace

std::shared_ptr<KRAudioSegment> KRAudioSegment::segmentWithContentsOfURL(const KRImportSource& source,
    const StreamDescription& format, const std::optional<fs::path>& storageFolder, Error* error, const ImportStep& step)
{
    const std::optional<Target> target = targetFor(format);
    if (!target) {
        const std::string text = "Can't apply format for audio segment. Error -1";
        logLine("%s", text.c_str());
        fail(error, Error::cocoa(EINVAL, text));
        return nullptr;
    }
    const fs::path folder = storageFolder ? *storageFolder : VNPrivateTemporaryFolder();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        logLine("Can't create mapping file in %s: no such folder", folder.c_str());
        fail(error,
            Error::cocoa(
                ENOENT, formatString("The audio of %s cannot be stored: its folder is gone", source.shown().c_str())));
        return nullptr;
    }
    Importer importer(source, format, *target, error, step);
    return importer.run(folder);
}

std::optional<uint32_t> KRAudioSegment::channelCountOfContentsOfURL(const fs::path& url)
{
    AVFormatContext* input = nullptr;
    const AVCodec* codec = nullptr;
    const int stream = VNOpenAudioInput(url, &input, &codec);
    std::optional<uint32_t> channels;
    if (stream >= 0 && codec) {
        const int count = input->streams[stream]->codecpar->ch_layout.nb_channels;
        if (count > 0)
            channels = uint32_t(count);
    }
    avformat_close_input(&input);
    return channels;
}
