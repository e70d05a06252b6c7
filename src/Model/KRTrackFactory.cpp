/*
 * Makes sound tracks: the linear PCM format for a sample format and rate, new empty tracks with a
 * default mix and a color from a shared counter, and tracks filled from one audio file or from
 * each file of a folder. The session folder that imports are stored in is read only on the main
 * thread; elsewhere it stays unset and imports go to the temporary folder. Progress and cancelling
 * pass through `m_progress`, which a folder import divides evenly over its entries. MIDI files are
 * accepted but give no tracks.
 */
#include "KRTrackFactory.h"

#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "VNUUID.h"
#include "WorkProgress.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace fs = std::filesystem;

// Counts the tracks made by every factory in the process; each new track takes the next index for
// its color, and a relaxed increment is enough since only distinct indices matter.
std::atomic<uint32_t> KRTrackFactory::s_madeTracks { 0 };

StreamDescription KRTrackFactory::streamFormatForSampleRate(
    uint32_t sampleRate, int32_t sampleFormat, uint32_t channels)
{
    constexpr uint32_t kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    constexpr uint32_t kFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    constexpr uint32_t kFraction24 = 24u << kLinearPCMFormatFlagsSampleFractionShift;

    StreamDescription d;
    d.sampleRate = double(sampleRate);
    d.formatID = kAudioFormatLinearPCM;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.reserved = 0;
    // 8, 16 and 24 pick signed integers and anything else 32-bit float; 24-bit samples sit in a
    // 32-bit container with 24 fraction bits. Every case gives one channel per buffer (mono or
    // non-interleaved), so `bytesPerFrame` is one sample, e.g. 4 for 24-bit stereo.
    switch (sampleFormat) {
    case 8:
        d.formatFlags = kSignedPacked | kAudioFormatFlagIsNonInterleaved;
        d.bitsPerChannel = 8;
        d.bytesPerFrame = 1;
        break;
    case 16:
        d.formatFlags = channels > 1 ? kSignedPacked | kAudioFormatFlagIsNonInterleaved : kSignedPacked;
        d.bitsPerChannel = 16;
        d.bytesPerFrame = 2;
        break;
    case 24:
        d.formatFlags = channels == 1 ? kSignedPacked | kFraction24
                                      : kSignedPacked | kFraction24 | kAudioFormatFlagIsNonInterleaved;
        d.bitsPerChannel = 32;
        d.bytesPerFrame = 4;
        break;
    default:
        d.formatFlags = channels > 1 ? kFloatPacked | kAudioFormatFlagIsNonInterleaved : kFloatPacked;
        d.bitsPerChannel = 32;
        d.bytesPerFrame = 4;
        break;
    }
    d.bytesPerPacket = d.bytesPerFrame;
    return d;
}

KRTrackFactory KRTrackFactory::factory(const KRModel& model)
{
    // The model belongs to the main thread, and a worker waiting for it could wait on a
    // main thread that waits for the worker: off the main thread the caller names the
    // folder (factoryWithStorageURL, with the folder read where the task started).
    std::optional<fs::path> folder;
    if (!MainRunLoop::isMainThread())
        logLine("The track factory was asked for the session folder off the main thread; imports go to the "
                "temporary folder");
    else if (const auto& session = model.currentSession())
        folder = session->url();
    // An empty session URL counts as no folder, so an unsaved session imports to the temporary
    // folder.
    if (folder && folder->empty())
        folder.reset();
    return KRTrackFactory(std::move(folder));
}

std::shared_ptr<KRSoundTrack> KRTrackFactory::trackOfType(int32_t type, int32_t sampleFormat, uint32_t sampleRate)
{
    const StreamDescription format
        = streamFormatForSampleRate(sampleRate, sampleFormat, type == KRTrackTypeMono ? 1 : 2);
    std::shared_ptr<KRSoundTrack> track = KRSoundTrack::create(&format, type);
    track->setTitleTrack("");
    track->setName(uuidString());
    track->setVolume(1.0f);
    // Only a mono type gets one channel; any other gets two and is panned hard left and right.
    if (type != KRTrackTypeMono) {
        track->setLeftPan(-1.0f);
        track->setRightPan(1.0f);
    }
    track->setColor(colorForTrackIndex(s_madeTracks.fetch_add(1, std::memory_order_relaxed)));
    return track;
}

std::shared_ptr<KRSoundTrack> KRTrackFactory::soundTrackWithContentsOfURL(const KRImportSource& source,
    int32_t sampleFormat, uint32_t sampleRate, Error* error, double base, double span) const
{
    const fs::path& url = source.file();
    std::optional<uint32_t> channels = KRAudioSegment::channelCountOfContentsOfURL(url);
    if (!channels) {
        logLine("No audio in %s", url.c_str());
        fail(error, Error::cocoa(EINVAL, "The file " + source.shown() + " holds no audio that can be read"));
        return nullptr;
    }
    // More than two channels make a stereo track, and the segment read into its format is mixed to
    // two channels.
    if (*channels > 2) {
        logLine("Only MONO and STEREO source files are supported. %d channels will be mixed to 2", int(*channels));
        channels = 2;
    }
    std::shared_ptr<KRSoundTrack> track
        = trackOfType(*channels == 1 ? KRTrackTypeMono : KRTrackTypeStereo, sampleFormat, sampleRate);
    KRAudioSegment::ImportStep step;
    // The step maps the file's fraction into `base`..`base + span`; for the third of four folder
    // entries (base 0.5, span 0.25) halfway through reads 0.625. It returns false once cancelled,
    // to stop the read.
    if (m_progress)
        step = [progress = m_progress.get(), base, span](double fraction) {
            progress->setFraction(base + span * fraction);
            return !progress->cancelled();
        };
    std::shared_ptr<KRAudioSegment> segment
        = KRAudioSegment::segmentWithContentsOfURL(source, *track->format(), m_storagePath, error, step);
    if (!segment) {
        logLine("Can't load file from %s", url.c_str());
        return nullptr;
    }
    track->addSegment(segment);
    return track;
}

namespace {

// Sound Designer II is left out: its audio has no reader here (FFmpeg has no demuxer for it).
constexpr std::array<std::string_view, 19> kAudioExtensions = {
    "3gp",
    "3gpp",
    "3g2",
    "3gp2",
    "aiff",
    "aif",
    "aifc",
    "cdda",
    "amr",
    "mp3",
    "swa",
    "mp4",
    "mpeg",
    "mpg",
    "wav",
    "bwf",
    "m4a",
    "m4b",
    "m4p",
};
constexpr std::array<std::string_view, 2> kMIDIExtensions = { "mid", "smf" };

std::string lowercaseExtension(const fs::path& url)
{
    // Drops the leading dot and lowercases, so "Take.WAV" gives "wav" and a name with no extension
    // gives "".
    std::string extension = url.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    std::transform(
        extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

template <size_t N> bool contains(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

const std::vector<std::string>& KRTrackFactory::audioExtensions()
{
    // Built once from the fixed list on first use; the function-local static is initialized once
    // even when first called from several threads.
    static const std::vector<std::string> extensions(kAudioExtensions.begin(), kAudioExtensions.end());
    return extensions;
}

bool KRTrackFactory::importsAudioName(const std::filesystem::path& name)
{
    return contains(kAudioExtensions, lowercaseExtension(name));
}

std::optional<std::vector<std::shared_ptr<KRSoundTrack>>> KRTrackFactory::tracksWithContentsOfURL(
    const KRImportSource& source, int32_t sampleFormat, uint32_t sampleRate, Error* error) const
{
    const std::string extension = lowercaseExtension(source.file());
    // A MIDI file gives an empty list, a success with no tracks, unlike `nullopt`, which reports
    // failure through `error`.
    if (contains(kMIDIExtensions, extension))
        return std::vector<std::shared_ptr<KRSoundTrack>>();
    if (!contains(kAudioExtensions, extension)) {
        fail(error, Error::cocoa(EINVAL, "The file " + source.shown() + " is not of a kind that is imported as audio"));
        return std::nullopt;
    }
    std::shared_ptr<KRSoundTrack> track = soundTrackWithContentsOfURL(source, sampleFormat, sampleRate, error);
    if (!track)
        return std::nullopt;
    return std::vector<std::shared_ptr<KRSoundTrack>> { std::move(track) };
}

std::vector<std::shared_ptr<KRSoundTrack>> KRTrackFactory::tracksWithContentsOfURLOfFolder(
    const KRImportSource& source, int32_t sampleFormat, uint32_t sampleRate, std::vector<Error>* failures) const
{
    const fs::path& folder = source.file();
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // A listing error still imports the entries read before it, and the error is reported
    // alongside.
    if (ec) {
        logLine("Can't list folder %s: %s", folder.c_str(), ec.message().c_str());
        if (failures)
            failures->push_back(Error::posix(ec.value(), source.shown() + " cannot be read: " + ec.message()));
    }
    // The file system's order is arbitrary; name order makes the result repeatable.
    std::sort(entries.begin(), entries.end());
    // Each entry, hidden ones and folders included, gets an equal share of the progress bar, so a
    // skipped entry leaves its share as a jump.
    const double span = entries.empty() ? 1.0 : 1.0 / double(entries.size());
    for (size_t index = 0; index < entries.size(); ++index) {
        const fs::path& entry = entries[index];
        if (m_progress && m_progress->cancelled())
            break;
        const std::string name = entry.filename().string();
        if (name.starts_with('.')) {
            logLine("Skipping hidden entry %s", entry.c_str());
            continue;
        }
        // When the entry's kind cannot be read, `is_directory` gives false and the entry is tried
        // as a file, failing as one if it holds no audio.
        if (fs::is_directory(entry, ec)) {
            logLine("Skipping folder %s", entry.c_str());
            continue;
        }
        Error error;
        const KRImportSource member = source.member(entry);
        if (std::shared_ptr<KRSoundTrack> track
            = soundTrackWithContentsOfURL(member, sampleFormat, sampleRate, &error, double(index) * span, span)) {
            tracks.push_back(std::move(track));
            continue;
        }
        logLine("Skipping %s: no audio track", entry.c_str());
        // After cancelling, a failed file is not reported, since its failure may be the cancel
        // itself; an empty error description gets a generic message naming the file.
        if (failures && !(m_progress && m_progress->cancelled()))
            failures->push_back(error.description.empty()
                    ? Error::cocoa(EINVAL, "The file " + member.shown() + " holds no audio that can be imported")
                    : error);
    }
    return tracks;
}
