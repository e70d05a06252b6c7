/*
 * Reads the user's music folder through FFmpeg and other decoders, keeping no state between calls.
 * scan walks the folder tree and passes each regular file to describe. describe opens the file,
 * fills a Song from the container's or stream's tags, and closes it again. sortForQuery orders the
 * list by one of three keys, ignoring case. exportToTemporaryFile decodes a chosen file into a new
 * float WAV beside the temporary file base, and removes that file when decoding or writing fails.
 */
#include "KRMusicLibrary.h"

#include "AudioFileWriter.h"
#include "Localization.h"
#include "Log.h"
#include "Sandbox.h"
#include "VNAudioFileDecoder.h"
#include "VNTemporaryFileURL.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdlib>

namespace fs = std::filesystem;

namespace {

std::string tag(const AVDictionary* metadata, const char* key)
{
    const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
    // A missing key or a null value gives an empty string, which lets describe fall back to the
    // next source.
    return entry && entry->value ? entry->value : "";
}

bool isVideo(const AVFormatContext& input)
{
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        // Cover art travels as a one-picture "video" stream; that is still a song.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return true;
    }
    return false;
}

bool lessFold(const std::string& a, const std::string& b)
{
    // Each byte goes through tolower, so "Apple" and "apple" compare equal; a prefix sorts first,
    // so "ab" comes before "Abc".
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

} // namespace

fs::path KRMusicLibrary::musicFolder() { return Sandbox::userDirectory(Sandbox::UserDirectory::Music); }

bool KRMusicLibrary::describe(const fs::path& file, Song* song)
{
    AVFormatContext* input = nullptr;
    const AVCodec* codec = nullptr;
    const int stream = VNOpenAudioInput(file, &input, &codec);
    // A failed open, a missing context, or a real video stream all mean no song; the context is
    // closed below on both paths.
    bool found = stream >= 0 && input && !isVideo(*input);
    if (found) {
        song->path = file;
        song->title = tag(input->metadata, "title");
        // The title falls back from the container tag to the audio stream's tag, then to the
        // file's stem: an untagged "Track 01.flac" gives "Track 01".
        if (song->title.empty())
            song->title = tag(input->streams[stream]->metadata, "title");
        if (song->title.empty())
            song->title = file.stem().string();
        song->artist = tag(input->metadata, "artist");
        song->album = tag(input->metadata, "album");
        // The duration is in AV_TIME_BASE units: 183500000 gives 183.5 seconds; an unknown or
        // negative value gives 0.
        song->duration = input->duration > 0 ? double(input->duration) / AV_TIME_BASE : 0;
    }
    avformat_close_input(&input);
    return found;
}

std::vector<KRMusicLibrary::Song> KRMusicLibrary::scan(const fs::path& folder, size_t limit)
{
    std::vector<Song> songs;
    std::error_code ec;
    // skip_permission_denied skips unreadable folders without ending the walk; any other error
    // left in ec ends the loop and is logged afterwards.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    size_t looked = 0;
    for (fs::recursive_directory_iterator end; !ec && it != end && looked < limit; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Hidden entries are skipped; for a hidden folder, recursion is cancelled so nothing
        // inside it is visited.
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so the is_symlink test is what keeps links to files out.
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        // The limit counts files that were tried, audio or not, so fewer than `limit` songs may
        // come back.
        ++looked;
        Song song;
        if (describe(it->path(), &song))
            songs.push_back(std::move(song));
    }
    if (ec)
        logLine("Music folder %s read in part: %s", folder.c_str(), ec.message().c_str());
    return songs;
}

bool KRMusicLibrary::sortForQuery(const std::string& query, std::vector<Song>& songs)
{
    auto by = [&songs](auto key) {
        std::stable_sort(songs.begin(), songs.end(), [&key](const Song& a, const Song& b) {
            const std::string& x = key(a);
            const std::string& y = key(b);
            // Keys that fold equal fall back to the title, and the stable sort keeps scan order
            // when the titles fold equal too; albums "X" and "x" therefore sort together, ordered
            // by title.
            if (lessFold(x, y) || lessFold(y, x))
                return lessFold(x, y);
            return lessFold(a.title, b.title);
        });
    };
    // An unknown query returns false and leaves the list untouched.
    if (query == "songs")
        by([](const Song& s) -> const std::string& { return s.title; });
    else if (query == "albums")
        by([](const Song& s) -> const std::string& { return s.album; });
    else if (query == "artists")
        by([](const Song& s) -> const std::string& { return s.artist; });
    else
        return false;
    return true;
}

fs::path KRMusicLibrary::exportToTemporaryFile(const fs::path& song, Error* error)
{
    double rate = 0;
    uint32_t channels = 0;
    // Probing first makes a file with no readable audio fail before any temporary file is created.
    if (!VNAudioFileDecoder::probe(song, &rate, &channels)) {
        fail(error,
            Error::cocoa(259,
                formatString(localized("\"%s\" holds no audio that can be read.").c_str(), song.filename().c_str())));
        return {};
    }
    const fs::path base = VNTemporaryFileURL();
    if (base.empty()) {
        fail(error, Error::cocoa(-1, localized("No temporary file could be made.")));
        return {};
    }
    fs::path target = base;
    target += ".wav";
    const uint32_t outChannels = std::min<uint32_t>(channels, 2);
    // The copy's own errors name the copy, a private file the user has never seen.
    auto copyFailed = [&](const Error& why) {
        logLine("Can't write the copy %s of %s: %s", target.c_str(), song.c_str(), why.description.c_str());
        fail(error,
            Error { why.domain, why.code,
                formatString(localized("\"%s\" could not be converted: its copy could not be written.").c_str(),
                    song.filename().c_str()) });
    };
    Error createError;
    std::unique_ptr<AudioFileWriter> writer
        = AudioFileWriter::create(target, kAudioFileWAVEType, uint32_t(rate), outChannels, 32, &createError);
    if (!writer) {
        copyFailed(createError);
        return {};
    }
    Error writeError;
    std::string message;
    const auto status = VNAudioFileDecoder::decode(
        song, rate,
        [&](const float* const* planes, uint32_t, size_t frames) {
            // Each decoded block of planar float frames is appended; a write failure is kept in
            // writeError to be reported below.
            return writer->append(planes, uint32_t(frames), &writeError);
        },
        nullptr, &message);
    // finish is always called so the writer closes its file. Its error is kept only after a full
    // decode, so a decoding failure reports the decoder's message instead.
    const bool finished = writer->finish(status == VNAudioFileDecoder::Status::Decoded ? &writeError : nullptr);
    if (status != VNAudioFileDecoder::Status::Decoded || !finished) {
        std::error_code ec;
        // On any failure, the partial WAV is removed so no half-written copy remains.
        fs::remove(target, ec);
        // A write error, from append or finish, is reported as the copy failing; otherwise the
        // decoder's message is shown.
        if (!writeError.description.empty())
            copyFailed(writeError);
        else
            fail(error,
                Error::cocoa(259,
                    formatString(localized("\"%s\" could not be converted: %s").c_str(), song.filename().c_str(),
                        message.c_str())));
        return {};
    }
    return target;
}
