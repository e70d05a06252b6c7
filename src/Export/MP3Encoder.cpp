/*
 * Encodes an audio file into an MP3 with LAME on a detached thread of its own and tags it with ID3
 * text. encoder() makes the LAME context, and the constructor sets up tagging and 192 kbit/s. The
 * text setters hand their text to LAME at once, so it reaches the file only when they run before
 * convert() asks LAME for the tag. convert() reads the source in 16-bit interleaved chunks and
 * writes, in order, the ID3v2 tag, the encoded frames, LAME's flush and the ID3v1 tag into a
 * replacement file; it then overwrites the first frame with LAME's Info tag and commits. Progress
 * is posted to the main queue without waiting, the completion runs there synchronously, and
 * m_cancelled is checked before each chunk.
 */
#include "MP3Encoder.h"

#include "AtomicFile.h"
#include "AudioFileReader.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "ThreadName.h"

#include <lame/lame.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFramesPerChunk = 1024;
constexpr size_t kMP3BufferSize = 8480; // LAME's bound for 1024 samples: 1.25 x 1024 + 7200
constexpr size_t kFlushBufferSize = 7200;
constexpr size_t kID3v2BufferSize = 4094; // grown when the tag asks for more
constexpr size_t kID3v1Size = 128;

// An error with an empty domain and code 0 that carries only its text.
Error encoderError(const std::string& text) { return { "", 0, text }; }

bool isASCII(const std::string& text)
{
    // Any byte at 0x80 or above belongs to a multi-byte UTF-8 sequence, so only 7-bit text passes;
    // an empty string counts as ASCII.
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// UTF-16 text with a byte-order mark in front and a terminating zero, as LAME's UTF-16
// tag calls expect it.
std::vector<unsigned short> utf16WithBOM(const std::string& text)
{
    // A UTF-8 byte never yields more than one UTF-16 unit, so one unit per byte plus the BOM and
    // the terminator always fits.
    std::vector<UChar> units(text.size() + 2);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(units.data() + 1, int32_t(units.size() - 1), &length, text.data(), int32_t(text.size()),
        0xFFFD, nullptr, &status);
    // On failure the text is dropped, and only the BOM and the terminator remain.
    if (U_FAILURE(status))
        length = 0;
    units[0] = 0xFEFF;
    units[size_t(length) + 1] = 0;
    // For "é" (2 bytes): units holds 4, length is 1, and the result is BOM, é, 0: three units.
    return { units.begin(), units.begin() + length + 2 };
}

// An ID3v2 text frame: Latin-1 (plain ASCII) through the classic setter, anything else
// as UTF-16, which the classic setters would store as garbled Latin-1.
void setTextFrame(lame_t context, const char* frameID, void (*asciiSetter)(lame_t, const char*),
    const std::optional<std::string>& text)
{
    if (!text)
        return;
    if (isASCII(*text)) {
        asciiSetter(context, text->c_str());
        return;
    }
    const std::vector<unsigned short> units = utf16WithBOM(*text);
    // A refusal is only logged, and encoding goes on.
    if (id3tag_set_textinfo_utf16(context, frameID, units.data()) != 0)
        logLine("MP3Encoder: LAME refused the %s text", frameID);
}

bool writeAll(int fd, const unsigned char* bytes, size_t count)
{
    // Loops over short writes and retries on EINTR; a return of 0 counts as failure, so the loop
    // cannot spin.
    while (count) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// Reads errno right after the failed write, so the text describes that failure.
Error writeError() { return encoderError(std::string("Error while writing the output file: ") + std::strerror(errno)); }

bool isMPEGSampleRate(uint32_t rate)
{
    // Output rates LAME accepts as they are; any other source rate is resampled to 48000.
    static constexpr std::array<uint32_t, 9> kRates { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };
    return std::find(kRates.begin(), kRates.end(), rate) != kRates.end();
}

} // namespace

std::shared_ptr<MP3Encoder> MP3Encoder::encoder()
{
    lame_t context = lame_init();
    if (!context)
        return nullptr;
    // Kept in a shared_ptr because encodeWithProgress relies on shared_from_this.
    return std::shared_ptr<MP3Encoder>(new MP3Encoder(context));
}

MP3Encoder::MP3Encoder(lame_global_struct* lame)
    : context(lame)
{
    id3tag_init(context);
    // The tag goes at the start of the file once, written here, not also by LAME's own
    // stream output; an ID3v2 tag even when every text would fit into ID3v1.
    lame_set_write_id3tag_automatic(context, 0);
    id3tag_add_v2(context);
    lame_set_brate(context, 192);
}

MP3Encoder::~MP3Encoder() { lame_close(context); }

void MP3Encoder::setTitle(std::optional<std::string> title)
{
    m_title = std::move(title);
    setTextFrame(context, "TIT2", id3tag_set_title, m_title);
}

void MP3Encoder::setArtist(std::optional<std::string> artist)
{
    m_artist = std::move(artist);
    setTextFrame(context, "TPE1", id3tag_set_artist, m_artist);
}

void MP3Encoder::setAlbum(std::optional<std::string> album)
{
    m_album = std::move(album);
    setTextFrame(context, "TALB", id3tag_set_album, m_album);
}

void MP3Encoder::setYear(std::optional<std::string> year)
{
    m_year = std::move(year);
    setTextFrame(context, "TYER", id3tag_set_year, m_year);
}

void MP3Encoder::setComment(std::optional<std::string> comment)
{
    m_comment = std::move(comment);
    if (!m_comment)
        return;
    if (isASCII(*m_comment)) {
        id3tag_set_comment(context, m_comment->c_str());
        return;
    }
    // The UTF-16 comment call needs a description as well; an empty one is just a BOM and a
    // terminator.
    const std::vector<unsigned short> description = utf16WithBOM("");
    const std::vector<unsigned short> text = utf16WithBOM(*m_comment);
    if (id3tag_set_comment_utf16(context, "XXX", description.data(), text.data()) != 0)
        logLine("MP3Encoder: LAME refused the comment text");
}

// LAME counts kbit/s, so 192 becomes 192000.
double MP3Encoder::bitrate() const { return double(lame_get_brate(context)) * 1000.0; }

// Truncates: 128999 bit/s becomes 128.
void MP3Encoder::setBitrate(double bitsPerSecond) { lame_set_brate(context, int(bitsPerSecond / 1000.0)); }

void MP3Encoder::encodeWithProgress(Progress progress, Completion completion)
{
    // Stored before the thread starts, because the thread reads them.
    m_monitor = std::move(progress);
    m_completion = std::move(completion);
    // The thread keeps the encoder alive until the completion has run.
    std::thread([self = shared_from_this()] { self->convertThread(); }).detach();
}

void MP3Encoder::convertThread()
{
    nameCurrentThread("MP3Encoder");
    std::optional<Error> error;
    try {
        error = convert();
    } catch (const std::exception& exception) {
        error = Error { "std::exception", 0, exception.what() };
    }
    // The thread waits until the completion has run, so the self it captured outlives the
    // completion; a nullopt error means success.
    MainRunLoop::main().dispatchSync([&] {
        if (m_completion)
            m_completion(error);
    });
}

std::optional<Error> MP3Encoder::convert()
{
    Error readerError;
    std::unique_ptr<AudioFileReader> source = AudioFileReader::open(m_sourceURL, &readerError);
    if (!source)
        return encoderError("Error while opening the input file");
    if (!source->setClientLayout(AudioSampleLayout::Int16Interleaved, 2, &readerError))
        return encoderError("Can't set intermediate data format for input file");
    // Read back after the layout is set; it picks mono or interleaved encoding below.
    const uint32_t channels = source->channels();

    // Written beside the destination and put in its place only when whole: a failed
    // encoding leaves the previous file as it was.
    AtomicFileReplacement output(m_destinationURL);
    if (!output.create())
        return encoderError("Error while opening the output file");
    const int fd = output.fd();

    // Channels and rates must be set before lame_init_params, which fixes them.
    lame_set_num_channels(context, int(channels));
    lame_set_in_samplerate(context, int(source->sampleRate()));
    lame_set_out_samplerate(context, isMPEGSampleRate(source->sampleRate()) ? int(source->sampleRate()) : 48000);
    if (lame_init_params(context) < 0)
        return encoderError("Can't set intermediate data format for input file");

    std::vector<unsigned char> tag(kID3v2BufferSize);
    // If LAME reports a tag larger than 4094 bytes, the buffer grows to that size and LAME is
    // asked again. tagSize is also where the Info frame is written later.
    size_t tagSize = lame_get_id3v2_tag(context, tag.data(), tag.size());
    if (tagSize > tag.size()) {
        tag.resize(tagSize);
        tagSize = lame_get_id3v2_tag(context, tag.data(), tag.size());
    }
    if (tagSize > 0 && !writeAll(fd, tag.data(), tagSize))
        return writeError();

    std::vector<short> pcm(size_t(kFramesPerChunk) * channels);
    std::vector<unsigned char> mp3(kMP3BufferSize);
    const int64_t length = source->lengthInFrames();
    for (;;) {
        // Returning here skips commit, so the destination stays as it was.
        if (m_cancelled)
            return encoderError("Cancelled");
        uint8_t* buffers[1] = { reinterpret_cast<uint8_t*>(pcm.data()) };
        // A read shorter than 1024 frames is the last chunk. A read of 0 encodes nothing and ends
        // the loop.
        const int64_t frames = source->read(buffers, kFramesPerChunk, &readerError);
        if (frames < 0)
            return encoderError("Error while reading the input file: " + readerError.description);
        const int encoded = channels == 1
            ? lame_encode_buffer(context, pcm.data(), pcm.data(), int(frames), mp3.data(), int(mp3.size()))
            : lame_encode_buffer_interleaved(context, pcm.data(), int(frames), mp3.data(), int(mp3.size()));
        if (encoded < 0)
            return encoderError("Error while encoding the input file");
        if (encoded > 0 && !writeAll(fd, mp3.data(), size_t(encoded)))
            return writeError();
        // Position over length, capped at 1: 22050 of 44100 frames gives 0.5. A length below 1
        // also reports 0.5.
        const float progress = length < 1 ? 0.5f : float(std::min(1.0, double(source->position()) / double(length)));
        if (m_monitor)
            MainRunLoop::main().dispatchAsync([monitor = m_monitor, progress] { monitor(progress); });
        if (frames < kFramesPerChunk)
            break;
    }

    std::vector<unsigned char> tail(kFlushBufferSize);
    // Emits the frames LAME still buffers, together with the final padding.
    const int flushed = lame_encode_flush(context, tail.data(), int(tail.size()));
    if (flushed < 0)
        return encoderError("Error while writing the tail of output file");
    if (flushed > 0 && !writeAll(fd, tail.data(), size_t(flushed)))
        return writeError();
    unsigned char v1[kID3v1Size];
    const size_t v1Size = lame_get_id3v1_tag(context, v1, sizeof v1);
    // Written only when LAME returns a tag that fits the 128 bytes.
    if (v1Size > 0 && v1Size <= sizeof v1 && !writeAll(fd, v1, v1Size))
        return writeError();
    // LAME's first frame was a placeholder for its Info tag; the finished tag tells players
    // the exact length (encoder delay and padding included), which they then play gaplessly.
    std::vector<unsigned char> info(kFlushBufferSize);
    const size_t infoSize = lame_get_lametag_frame(context, info.data(), info.size());
    if (infoSize > 0 && infoSize <= info.size()
        && ::pwrite(fd, info.data(), infoSize, off_t(tagSize)) != ssize_t(infoSize))
        return writeError();
    Error commitError;
    // Only here does the finished file take the destination's place.
    if (!output.commit(&commitError))
        return encoderError("Error while writing the output file: " + commitError.description);
    return std::nullopt;
}
