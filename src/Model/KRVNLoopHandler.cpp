/*
 * Imports loops: an archive opened by URL, or a loop already stored under Documents, becomes a new
 * music track that plays one note per audio slice through the first instrument plug-in the model
 * lists. askForCount asks for a repeat count first. An archive is then unpacked off the main
 * thread into a temporary folder, its Info.plist turned into a sound kit descriptor, and the
 * folder moved into the stored loops folder. Back on the main thread,
 * createTrackAndSegmentWithNumber reads the stored loop again, builds notes, places passes within
 * the timeline and sets an instrument instance as the track's input. It also repeats an existing
 * segment on its track.
 */
#include "KRVNLoopHandler.h"

#include "AtomicFile.h"
#include "DateCalendar.h"
#include "FileMove.h"
#include "FileURL.h"
#include "GlobalQueue.h"
#include "KRAudioFileOpener.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRPlugin.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KRUndo.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "TarManager.h"
#include "UserInterfaceHooks.h"
#include "VNTemporaryFileURL.h"
#include "VNUUID.h"
#include "Value.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace {

// One audio file of a loop and the time at which it starts.
struct Slice {
    std::string file;
    double position = 0; // seconds from the loop's start
    // The low seven bits of this number become the slice's note: 1.wav plays note 1, and 130.wav
    // plays note 2.
    int64_t number = 0; // the file name's leading number
};

// The tempo is in beats per minute, and a measure is four beats wherever it is used.
struct Loop {
    std::vector<Slice> slices; // playing order, usable ones only
    float tempo = 0;
    int64_t measures = 0;
};

// Why a loop cannot be used, as the end of a sentence that names the loop (loopFailure).
Error loopError(const std::string& description) { return Error::cocoa(259, description); }

// What the user is told of a loop that could not be imported: the loop as they know it
// (the archive they opened, the stored loop they chose), never a folder it was unpacked
// into, and why.
Error loopFailure(const std::string& loop, const Error& why)
{
    // Keeps the cause's domain and code, and rewrites only the description around the loop's name.
    return Error { why.domain, why.code,
        formatString(
            localized("The loop \"%s\" could not be imported: %s").c_str(), loop.c_str(), why.description.c_str()) };
}

// Far beyond any loop, and far inside what note positions hold.
constexpr int64_t kMaximumMeasures = 100000;
// The cap on a slice's start beat is four beats per measure times the measure cap, which is 400000
// beats.
constexpr double kMaximumBeat = 4.0 * kMaximumMeasures;

// The loop described by `folder`/Info.plist, with the slices whose file is one plain name
// of a regular audio file inside the folder; the others are logged and left out.
std::optional<Loop> readLoop(const fs::path& folder, Error* error)
{
    Error readError;
    // readError is not passed on: the user is told only that the list is unreadable.
    const std::optional<Value> info = Value::readPropertyListFile(folder / "Info.plist", &readError);
    if (!info || !info->isDictionary()) {
        fail(error, loopError(localized("it has no readable Info.plist.")));
        return std::nullopt;
    }
    Loop loop;
    loop.tempo = (*info)["tempo"].floatValue();
    loop.measures = (*info)["measures"].integerValue();
    // A tempo of 0 puts every note at beat 0; below 0, or a length no loop has, the
    // list is damaged.
    if (!std::isfinite(loop.tempo) || loop.tempo < 0 || loop.measures < 0 || loop.measures > kMaximumMeasures) {
        fail(error, loopError(localized("it has no usable tempo or length.")));
        return std::nullopt;
    }
    for (const Value& entry : (*info)["audio"].array()) {
        Slice slice { entry["file"].stringValue(), entry["position"].doubleValue(), 0 };
        slice.number = Value::parseInteger(slice.file);
        std::error_code ec;
        // A link is not followed here, so a slice file that is a link is skipped along with names
        // that are not plain.
        if (!KRIsPlainFileName(slice.file) || !fs::is_regular_file(fs::symlink_status(folder / slice.file, ec))) {
            logLine("Loop %s: skipping the slice file \"%s\", which is no file of the loop", folder.c_str(),
                slice.file.c_str());
            continue;
        }
        // At 120 bpm a slice at 30 s starts at beat 60; one past beat 400000 is skipped, which
        // keeps the beats of notesOfLoop within int32.
        if (!std::isfinite(slice.position) || slice.position < 0
            || double(loop.tempo) * slice.position / 60.0 > kMaximumBeat) {
            logLine(
                "Loop %s: skipping the slice %s at position %g", folder.c_str(), slice.file.c_str(), slice.position);
            continue;
        }
        // A file whose channel count reads as zero is treated as holding no audio.
        if (!KRAudioSegment::channelCountOfContentsOfURL(folder / slice.file)) {
            logLine("Loop %s: skipping the slice %s, which holds no audio", folder.c_str(), slice.file.c_str());
            continue;
        }
        loop.slices.push_back(std::move(slice));
    }
    // Damaged slices on their own are only logged; the loop fails only when none is left.
    if (loop.slices.empty()) {
        fail(error, loopError(localized("it holds no audio.")));
        return std::nullopt;
    }
    return loop;
}

// The notes of one pass of the loop at its own tempo, in slice order.
std::vector<VNNoteInfo> notesOfLoop(const Loop& loop)
{
    const double tempo = loop.tempo;
    struct Start {
        int32_t beat;
        int32_t tick;
    };
    // Splits seconds into a whole beat and ticks within it: at 120 bpm, 1.26 s is 2.52 beats,
    // which is beat 2 and round(0.52 × kVNTicksPerBeat) ticks.
    auto startOf = [tempo](double position) {
        const double b = tempo * position / 60.0;
        Start start { int32_t(std::trunc(b)), int32_t(std::round((b - std::trunc(b)) * kVNTicksPerBeat)) };
        // A fraction that rounds up to a whole beat starts the next beat.
        if (start.tick >= kVNTicksPerBeat) {
            start.beat += 1;
            start.tick -= kVNTicksPerBeat;
        }
        return start;
    };
    std::vector<VNNoteInfo> notes;
    // Records which slice first took each note number, so that slices whose numbers meet after
    // masking are logged; both notes are still kept.
    std::map<uint8_t, std::string> noteOwners;
    for (size_t k = 0; k < loop.slices.size(); ++k) {
        const Slice& slice = loop.slices[k];
        const Start start = startOf(slice.position);
        VNNoteInfo note;
        note.beat = start.beat;
        note.tick = start.tick;
        // Only the low seven bits are used, so slice numbers 1 and 129 play the same note.
        note.note = uint8_t(slice.number & 0x7F);
        note.velocity = 127;
        // A note lasts until the next slice starts; that end is truncated to a tick rather than
        // rounded like the start, and a negative span is clamped to 0.
        if (k + 1 < loop.slices.size()) {
            const double c = tempo * loop.slices[k + 1].position / 60.0;
            const int64_t duration = (int64_t(std::trunc(c)) - start.beat) * kVNTicksPerBeat
                + int64_t(std::trunc((c - std::trunc(c)) * kVNTicksPerBeat)) - start.tick;
            note.duration = int32_t(std::clamp<int64_t>(duration, 0, INT32_MAX));
        } else if (k > 0) {
            // The last of several slices copies the previous note's length, since no slice follows
            // it to measure against.
            note.duration = notes.back().duration;
        } else {
            // A lone slice lasts to the loop's end.
            const int64_t end = loop.measures * 4 * kVNTicksPerBeat;
            note.duration = int32_t(
                std::clamp<int64_t>(end - (int64_t(start.beat) * kVNTicksPerBeat + start.tick), 0, INT32_MAX));
        }
        if (auto [owner, added] = noteOwners.emplace(note.note, slice.file); !added)
            logLine("Loop slices %s and %s both play note %u", owner->second.c_str(), slice.file.c_str(), note.note);
        notes.push_back(note);
    }
    return notes;
}

constexpr double kMaxTimeline = KRSoundSession::kMaxTimelineSeconds;

// How passes of a loop (or copies of a segment) were placed end to end.
struct Placement {
    // asked is the count requested, and placed the number of segments actually added.
    unsigned long asked = 0;
    unsigned long placed = 0;
    bool lastCut = false; // the last one placed ends at the timeline's end, shorter than asked
};

// Passes stop where a session's timeline does: those that would start past it are left
// out and the last one is cut there. Says what happened, since the user asked for more;
// nothing when every pass was placed whole.
void tellCutAtTimelineEnd(const Placement& placement)
{
    if (placement.placed == placement.asked && !placement.lastCut)
        return;
    logLine("%lu of %lu loop passes fit within the %g s a session holds%s", placement.placed, placement.asked,
        kMaxTimeline, placement.lastCut ? "; the last is cut there" : "");
    // The plural form follows the count asked, the number the sentence counts.
    const long long asked = (long long)placement.asked;
    const std::string told = placement.lastCut
        ? localizedPlural(asked,
            "A session holds 24 hours: the loop was placed %lu of the %lu time asked, the last one cut at that end.",
            "A session holds 24 hours: the loop was placed %lu of the %lu times asked, the last one cut at that end.")
        : localizedPlural(asked, "A session holds 24 hours: the loop was placed %lu of the %lu time asked.",
            "A session holds 24 hours: the loop was placed %lu of the %lu times asked.");
    UserInterfaceHooks::showMessage(
        localized("Repeat"), formatString(told.c_str(), placement.placed, placement.asked), localized("OK"));
}

// Places `segment` and up to `count - 1` copies of it end to end on `track`, from
// `start`, each `length` long, within the timeline.
Placement placeEndToEnd(KRSoundTrack& track, const std::shared_ptr<KRTrackSegment>& segment, double start,
    double length, unsigned long count, bool placeSegmentItself)
{
    Placement placement { count };
    for (unsigned long i = 0; i < count; ++i) {
        const double at = start + double(i) * length;
        // The first pass is never skipped; callers start it before the timeline's end.
        if (at >= kMaxTimeline && i > 0)
            break;
        // With placeSegmentItself the given segment becomes the first pass; every other pass is a
        // copy.
        std::shared_ptr<KRTrackSegment> copy = i == 0 && placeSegmentItself ? segment : segment->copy();
        // Set again for each pass, so it describes the last pass placed. With end T, length 10,
        // start T-25 and 4 asked, passes go at T-25, T-15 and T-5, the third is cut to 5 s, and
        // the fourth is left out.
        placement.lastCut = kMaxTimeline - at < length;
        copy->setRange({ at, placement.lastCut ? kMaxTimeline - at : length });
        track.addSegment(std::move(copy));
        ++placement.placed;
    }
    return placement;
}

// The path under the stored loops folder that KRFreeItemURL forms from the title and the loop
// extension.
fs::path freeLoopFolder(std::string_view title)
{
    return KRFreeItemURL(KRVNLoopHandler::storedLoopsFolder(), title, KRVNLoopHandler::kLoopExtension);
}

// What a loop archive may unpack to at most: the caps of session packages.
constexpr uint64_t kMaxLoopBytes = uint64_t(8) << 30;
constexpr uint64_t kMaxLoopEntries = 10000;

// An archive entry's name as a path inside the archive ("./vnloop/1.wav" is "vnloop/1.wav").
std::string entryPath(const std::string& name) { return fs::path(name).lexically_normal().generic_string(); }

// The plain file names the "audio" list of a loop's Info.plist names; empty when it reads as none.
std::set<std::string> namedSliceFiles(const fs::path& folder)
{
    // Only plain names are collected, so the second untar never asks the archive for any other
    // entry.
    std::set<std::string> names;
    // An unreadable list gives an empty set; then the second untar extracts no slice, and readLoop
    // later fails because the loop holds no audio.
    if (const std::optional<Value> info = Value::readPropertyListFile(folder / "Info.plist"))
        for (const Value& entry : (*info)["audio"].array())
            if (const std::string name = entry["file"].stringValue(); KRIsPlainFileName(name))
                names.insert(name);
    return names;
}

} // namespace

KRVNLoopHandler::KRVNLoopHandler(KRModel& model, KRSessionManager& manager)
    : m_model(model)
    , m_manager(manager)
{
}

fs::path KRVNLoopHandler::documentDirectory() { return Sandbox::documents(); }

fs::path KRVNLoopHandler::storedLoopsFolder() { return documentDirectory() / kStoredLoopsFolderName; }

fs::path KRVNLoopHandler::recommendedURLForTitle(std::string_view title) const { return freeLoopFolder(title); }

// Keeps only the instrument plug-ins, in the order the model lists them, so instruments.front()
// later is the first of these.
std::vector<std::shared_ptr<KRPlugin>> KRVNLoopHandler::plugins() const
{
    std::vector<std::shared_ptr<KRPlugin>> instruments;
    for (auto& plugin : m_model.plugins())
        if (plugin->type() == KRPluginTypeInstrument)
            instruments.push_back(std::move(plugin));
    return instruments;
}

// Questions ------------------------------------------------------------------------------

void KRVNLoopHandler::askForCount(const char* confirm, std::function<void(unsigned long count)> work)
{
    UserInterfaceHooks::requestText(localized("Repeat"), localized("How many times do you want to repeat?"),
        localized("Cancel"), localized(confirm), [work = std::move(work)](bool confirmed, const std::string& text) {
            if (!confirmed)
                return;
            const int64_t count = Value::parseInteger(text);
            // A count of 0 is accepted: a loop import still places one pass, while copies of a
            // segment place none.
            if (count < 0 || count > kMaximumRepeatCount) {
                UserInterfaceHooks::showError(Error::cocoa(-1,
                    formatString(
                        localized("The number of repeats must lie between 0 and %ld.").c_str(), kMaximumRepeatCount)));
                return;
            }
            // The work runs on a later turn of the main run loop, not inside the text callback.
            MainRunLoop::main().dispatchAsync([work, count] { work((unsigned long)(count)); });
        });
}

bool KRVNLoopHandler::handleOpenURL(const std::string& url)
{
    // Only a URL naming an existing regular file is taken; false tells the caller the URL was not
    // handled.
    const std::optional<fs::path> archive = FileURL::pathFromString(url);
    std::error_code ec;
    if (!archive || !fs::is_regular_file(*archive, ec))
        return false;
    // The name is chosen now, for this question alone.
    std::string fileName = freeLoopFolder(archive->stem().string()).filename().string();
    askForCount("Import",
        [this, archive = *archive, fileName](unsigned long count) { importArchive(archive, fileName, count); });
    return true;
}

bool KRVNLoopHandler::openVNLoopAtURL(const fs::path& folder)
{
    // Only the folder's name is used: the loop is read from the folder of that name under
    // storedLoopsFolder.
    const std::string fileName = folder.filename().string();
    askForCount("Import", [this, fileName](unsigned long count) {
        // Live monitoring is stopped while the track is added and restarted whatever the outcome.
        m_model.stopLiveMonitoring();
        Error error;
        const bool added = createTrackAndSegmentWithNumber(count, fileName, &error);
        if (added)
            saveCurrentSession();
        m_model.startLiveMonitoring();
        if (!added)
            UserInterfaceHooks::showError(loopFailure(fileName, error));
    });
    return true;
}

void KRVNLoopHandler::addLoopWithSelectedSegment(
    std::shared_ptr<KRTrackSegment> segment, std::shared_ptr<KRSoundTrack> track)
{
    if (!segment || !track)
        return;
    // The segment and track are captured as shared pointers, so they live until the answer comes.
    askForCount("Add", [this, segment, track](unsigned long count) {
        m_model.stopLiveMonitoring();
        if (addCopiesOfSegment(count, segment, track))
            saveCurrentSession();
        m_model.startLiveMonitoring();
    });
}

bool KRVNLoopHandler::addCopiesOfSegment(
    unsigned long count, const std::shared_ptr<KRTrackSegment>& segment, const std::shared_ptr<KRSoundTrack>& track)
{
    // Copies start right after the segment: a segment at 10 s lasting 4 s gives copies at 14, 18
    // and 22 s.
    const VNTimeRange range = segment->range();
    const double start = range.location + range.duration;
    // A segment that already ends at or past the timeline's end gets no copies, and the message
    // reports none of count placed.
    const Placement placement = start < kMaxTimeline
        ? placeEndToEnd(*track, segment, start, range.duration, count, false)
        : Placement { count };
    tellCutAtTimelineEnd(placement);
    // With a count of 0 nothing is placed and no message is shown, and the caller does not save.
    return placement.placed > 0;
}

void KRVNLoopHandler::saveCurrentSession()
{
    // A missing session is skipped without a word; a failed flush is shown to the user.
    const std::shared_ptr<KRSoundSession> session = m_model.currentSession();
    Error error;
    if (session && !m_manager.flushSession(*session, &error))
        UserInterfaceHooks::showError(error);
}

// Importing ------------------------------------------------------------------------------

void KRVNLoopHandler::importArchive(const fs::path& archive, std::string fileName, unsigned long count)
{
    // Errors name the archive file the user opened, not the stored folder's name.
    const std::string shownName = archive.filename().string();
    Error error;
    const std::shared_ptr<KRSoundSession> session = m_model.currentSession();
    // createTrackAndSegmentWithNumber checks these again; checking first means an archive that
    // cannot be used is never unpacked.
    if (!session)
        error = loopError(localized("there is no session to add it to."));
    else if (session->tracks().size() >= KRModel::maxTracksNumber())
        error = loopError(localized("the session already holds as many tracks as it can."));
    else if (plugins().empty())
        error = loopError(localized("there is no instrument to play it."));
    // An error is recognised by a non-empty description.
    if (!error.description.empty()) {
        UserInterfaceHooks::showError(loopFailure(shownName, error));
        return;
    }

    // The archive is unpacked and stored as a kit off the main thread; the track is the
    // model's business, back on it.
    ++m_importsUnderWay;
    const int shown = UserInterfaceHooks::showProgress(localized("Importing Media..."));
    struct Stored {
        bool ok = false;
        std::string fileName;
        Error error;
    };
    // Shared by the progress calls on the worker; -1 makes the first report always post an update.
    auto shownPercent = std::make_shared<std::atomic<int>>(-1);
    auto progress = [shownPercent, shown](uint64_t read, uint64_t total) {
        // A total of 0 reports 0%; otherwise 3 of 8 bytes reports 37%.
        const int percent = total ? int(std::min<uint64_t>(100, read * 100 / total)) : 0;
        // An update is posted to the main thread only when the whole percent changes, so many
        // small reads cost one hop per percent.
        if (shownPercent->exchange(percent) != percent)
            MainRunLoop::main().dispatchAsync([percent, shown] {
                UserInterfaceHooks::updateProgress(
                    shown, formatString(localized("Importing Media... %d%%").c_str(), percent));
            });
    };
    GlobalQueue::asyncThenMain(
        [this, archive, fileName, progress]() mutable {
            Stored stored;
            // unpackArchive may change fileName, so the worker returns the name actually used.
            stored.ok = unpackArchive(archive, fileName, progress, &stored.error);
            stored.fileName = fileName;
            return stored;
        },
        [this, alive = std::weak_ptr<int>(m_alive), archive, shownName, count, shown](Stored stored) {
            // When the handler's m_alive is gone, the rest is skipped, and neither the counter nor
            // the progress panel is touched.
            if (alive.expired())
                return;
            --m_importsUnderWay;
            UserInterfaceHooks::hideProgress(shown);
            if (!stored.ok) {
                UserInterfaceHooks::showError(loopFailure(shownName, stored.error));
                return;
            }
            m_model.stopLiveMonitoring();
            Error addError;
            const bool added = createTrackAndSegmentWithNumber(count, stored.fileName, &addError);
            std::error_code ec;
            // A stored loop that could not become a track is deleted again, so a failed import
            // leaves no kit behind.
            if (added)
                saveCurrentSession();
            else
                fs::remove_all(storedLoopsFolder() / stored.fileName, ec);
            m_model.startLiveMonitoring();
            // The archive itself is removed only after a success, and only when KRAudioFileOpener
            // reports it as a system copy.
            if (!added)
                UserInterfaceHooks::showError(loopFailure(shownName, addError));
            else if (KRAudioFileOpener::isSystemCopy(archive))
                fs::remove(archive, ec);
        },
        QueuePriority::Default);
}

bool KRVNLoopHandler::unpackArchive(const fs::path& archive, std::string& fileName,
    const std::function<void(uint64_t, uint64_t)>& progress, Error* error)
{
    // A fresh temporary path; RemoveOnExit deletes it on every return, including after the loop
    // folder has been moved out of it.
    const fs::path staging = VNTemporaryFileURL();
    std::error_code ec;
    // create_directory answers false when the path already exists, and that is treated as a
    // failure; EIO is used when no error code is set.
    if (staging.empty() || !fs::create_directory(staging, ec))
        return fail(error, Error::posix(ec ? ec.value() : EIO, localized("no folder could be made to unpack it.")));
    struct RemoveOnExit {
        fs::path folder;
        ~RemoveOnExit()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup { staging };

    // The list first, then only the slices it names: nothing else of the archive is
    // ever written, whatever it holds.
    const std::string folderName = kArchiveFolderName;
    const std::string listName = folderName + "/Info.plist";
    // The caps on size and entry count hold for both passes.
    TarManager::Options options;
    options.maxTotalBytes = kMaxLoopBytes;
    options.maxEntries = kMaxLoopEntries;
    // The first pass writes only the top folder and its Info.plist; entryPath normalises names
    // such as "./" prefixes before the comparison.
    options.wanted = [&](const std::string& name) {
        const std::string path = entryPath(name);
        return path == folderName || path == listName;
    };
    Error untarError;
    bool unpacked = TarManager::untar(archive.string(), staging.string(), &untarError, options);
    if (unpacked) {
        // The slice names come from the list the first pass just wrote.
        const std::set<std::string> slices = namedSliceFiles(staging / kArchiveFolderName);
        options.wanted = [&](const std::string& name) {
            const std::string path = entryPath(name);
            // An entry is kept only as folder/name with name in the set: "folder/1.wav" passes,
            // while "folder/sub/1.wav" does not, since the set holds plain names only.
            return path.starts_with(folderName + "/") && slices.count(path.substr(folderName.size() + 1));
        };
        // Progress is reported only for the second pass, which carries the audio.
        options.progress = progress;
        unpacked = TarManager::untar(archive.string(), staging.string(), &untarError, options);
    }
    if (!unpacked) {
        logLine("Can't unpack the loop %s: %s", archive.c_str(), untarError.description.c_str());
        // The untar error's text is added to what the user sees.
        return fail(error, loopError(localized("it is damaged or unsafe: ") + untarError.description));
    }
    // Checked without following links, so a link standing where the folder should be is refused.
    if (!fs::is_directory(fs::symlink_status(staging / kArchiveFolderName, ec)))
        return fail(error, loopError(localized("it is no loop archive.")));

    // Another import may have taken the name since the question was asked.
    std::error_code exists;
    if (fs::exists(fs::symlink_status(storedLoopsFolder() / fileName, exists)))
        fileName = freeLoopFolder(archive.stem().string()).filename().string();
    // The descriptor is written inside the staging folder before the folder is moved, so a failed
    // descriptor adds nothing to the stored loops folder.
    return createSoundKitJsonWithDataAtPath(staging, fileName, error)
        && saveKitAtDocDirectory(staging, fileName, error);
}

bool KRVNLoopHandler::createSoundKitJsonWithDataAtPath(const fs::path& path, const std::string& fileName, Error* error)
{
    const fs::path folder = path / kArchiveFolderName;
    // readLoop checks the loop, so only usable slices get kit entries, and its error is passed
    // straight up.
    const std::optional<Loop> loop = readLoop(folder, error);
    if (!loop)
        return false;
    Value loops = Value::Array();
    Value notes = Value::Array();
    for (const Slice& slice : loop->slices) {
        // A slice is identified by its number as text, so two files with the same number share an
        // identifier.
        const std::string identifier = std::to_string(slice.number);
        const int64_t note = slice.number & 0x7F;
        Value sliceObject = Value::Dictionary();
        // Each audio file becomes one kit file with a single slice, and each slice becomes one
        // mapping that plays it once on its own note alone.
        sliceObject.set("Offset", 0);
        sliceObject.set("SliceIdentifier", identifier);
        sliceObject.set("Title", "");
        sliceObject.set("Length", -1);
        Value slices = Value::Array();
        slices.append(std::move(sliceObject));
        Value file = Value::Dictionary();
        file.set("Title", "");
        file.set("FileName", slice.file);
        file.set("Slices", std::move(slices));
        loops.append(std::move(file));

        Value mapping = Value::Dictionary();
        mapping.set("IntroSlice", identifier);
        mapping.set("StartNote", note);
        mapping.set("BaseNote", note);
        mapping.set("EndNote", note);
        mapping.set("ReleaseSlice", "");
        mapping.set("SustainSlice", "");
        mapping.set("PlayMode", "Once");
        mapping.set("Gain", 127);
        notes.append(std::move(mapping));
    }
    Value descriptor = Value::Dictionary();
    descriptor.set("Notes", std::move(notes));
    descriptor.set("Loops", std::move(loops));
    descriptor.set("Author", "Vornak Inc");
    descriptor.set("CreationDate", DateCalendar::ISODateTimeString(DateCalendar::now()));
    descriptor.set("Title", "Drumlet Section");
    // The kit is identified by the stored folder's name, the same name later passed to the
    // instrument as its SoundKit parameter.
    descriptor.set("SoundKitIdentifier", fileName);
    // The writer's words name the folder the loop is unpacked in, one of ours.
    Error writeError;
    if (!descriptor.writeJSONFile(folder / "SoundKit.json", &writeError)) {
        logLine("Loop %s: %s", fileName.c_str(), writeError.description.c_str());
        return fail(error, Error { writeError.domain, writeError.code, localized("its sound kit cannot be written.") });
    }
    return true;
}

bool KRVNLoopHandler::saveKitAtDocDirectory(const fs::path& path, const std::string& fileName, Error* error)
{
    // The name becomes one path component under the stored loops folder, so a name that is not
    // plain is refused before anything is made.
    if (!KRIsPlainFileName(fileName))
        return fail(error, loopError("its name " + fileName + " is no plain folder name."));
    const fs::path stored = storedLoopsFolder();
    std::error_code ec;
    // The folder is marked to be skipped by backup only when it is made here; a failed mark is no
    // error.
    if (!fs::is_directory(stored, ec)) {
        fs::create_directories(stored, ec);
        if (ec)
            return fail(
                error, Error::posix(ec.value(), "the loops folder of Documents cannot be made: " + ec.message()));
        KRUndo::addSkipBackupAttributeToItemAtURL(stored);
    }
    // The mover's words name the folder the loop was unpacked in, one of ours.
    Error moveError;
    // The whole unpacked folder moves at once: Info.plist, the slices and SoundKit.json.
    if (!moveItem(path / kArchiveFolderName, stored / fileName, &moveError)) {
        logLine("Loop %s: %s", fileName.c_str(), moveError.description.c_str());
        return fail(error,
            Error { moveError.domain, moveError.code, localized("it cannot be kept with the loops of Documents.") });
    }
    return true;
}

// The track ------------------------------------------------------------------------------

bool KRVNLoopHandler::createTrackAndSegmentWithNumber(unsigned long count, const std::string& fileName, Error* error)
{
    const std::shared_ptr<KRSoundSession> session = m_model.currentSession();
    if (!session)
        return fail(error, loopError(localized("there is no session to add it to.")));
    if (!KRIsPlainFileName(fileName))
        return fail(error, loopError("its name " + fileName + " is no plain folder name."));
    // The loop is read again from its stored place, so a loop opened from Documents and a fresh
    // import go through the same checks.
    const std::optional<Loop> loop = readLoop(storedLoopsFolder() / fileName, error);
    if (!loop)
        return false;
    const std::vector<std::shared_ptr<KRPlugin>> instruments = plugins();
    if (instruments.empty())
        return fail(error, loopError(localized("there is no instrument to play it.")));

    // A music track in the session's sample format and rate.
    std::shared_ptr<KRSoundTrack> track
        = KRTrackFactory::trackOfType(KRTrackTypeMusic, session->sampleFormat(), session->sampleRate());
    // addTrack answering false is reported as a full session.
    if (!m_model.addTrack(track))
        return fail(error, loopError(localized("the session already holds as many tracks as it can.")));

    auto segment = std::make_shared<KRMusicSegment>();
    // Duplicates are allowed, so slices sharing a note number still each give a note.
    for (const VNNoteInfo& note : notesOfLoop(*loop))
        segment->notes()->insertNote(note, VNDuplicates::Allowed);
    // The session's tempo is above 0 (opening and setting it make sure).
    const double length = double(loop->measures) * 4.0 * 60.0 / session->tempo();
    // Each pass lasts measures × 4 beats at the session's tempo: 2 measures at 120 bpm is 4 s. A
    // count of 0 still places one pass, and the new segment itself is the first.
    tellCutAtTimelineEnd(placeEndToEnd(*track, segment, 0, length, std::max(count, 1ul), true));

    // A new UUID names the instrument instance, so each imported loop gets an effect entry of its
    // own.
    const std::string instance = uuidString();
    const Value::Dictionary parameters { { "SoundKit", Value(fileName) } };
    // A failed instance is only logged; the track is kept, and its input is still set to this
    // name.
    if (!m_model.addEffectWithPlugin(instruments.front(), instance, &parameters))
        logLine("Loop %s: the instrument %s made no instance", fileName.c_str(), instruments.front()->name().c_str());
    m_model.setTrackInput(track, instance);
    return true;
}
