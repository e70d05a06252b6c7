/*
 * Opens, saves and names session folders. An open first finishes any interrupted save, then checks
 * the session file. Tracks and their segments are read through a SegmentReader, which maps each
 * audio file once, reads music files, checks float samples and sorts out missing or unreadable
 * files. Automation is read and checked before the buses, and only then applied; everything the
 * user must hear of is gathered into one alert. A save writes missing segment files, stages every
 * JSON and music file as a hidden ".<name>.saving" copy, writes a commit file listing them,
 * renames each over its target, syncs the folder and removes the commit. KRFinishInterruptedSave
 * completes or clears what a crash left between these steps.
 */
#include "KRSessionManager.h"

#include "AtomicFile.h"
#include "FileMove.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRPlugin.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRStoredValues.h"
#include "KRTrackFactory.h"
#include "KRUndo.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "TextHelpers.h"
#include "UserInterfaceHooks.h"
#include "VNMemoryMappedFile.h"
#include "VNSampleFormat.h"
#include "VNTemporaryFileURL.h"
#include "VNUUID.h"
#include "Value.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <sys/uio.h>

namespace fs = std::filesystem;

namespace {

// Holds a JSON array of the names a save staged. Its presence means every staged file was written,
// so the renames may be carried out.
constexpr const char* kCommitFileName = ".save-commit";
constexpr const char* kStagedSuffix = ".saving";
constexpr const char* kDelayPluginName = "vornak_delay";

// The staged copy lies in the same folder as its target, so the rename that commits it stays
// within one file system. For a name n it is ".n.saving".
fs::path stagedPath(const fs::path& folder, const std::string& name) { return folder / ("." + name + kStagedSuffix); }

// The session's own files and a save's staged and commit files: never segment files.
bool isReservedName(const std::string& name)
{
    // Refusing these as segment names keeps a segment entry from mapping a file that a save
    // rewrites, stages or deletes.
    for (const char* own : { KRSessionManager::kSessionFileName, KRSessionManager::kBusesFileName,
             KRSessionManager::kTracksFileName, KRSessionManager::kAutomationFileName, kCommitFileName })
        if (name == own)
            return true;
    // Any hidden name ending in the staged suffix is reserved, whatever lies between the dot and
    // the suffix.
    return name.starts_with('.') && name.ends_with(kStagedSuffix);
}

std::string lowercase(std::string text)
{
    // Each byte is passed to std::tolower as unsigned char, so bytes above 127 never give it a
    // negative value.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The text a log line shows for a session.
std::string describe(const KRSoundSession& session)
{
    // A session without a title shows as "Untitled" together with its UUID.
    return "<KRSoundSession " + session.title().value_or("Untitled") + " " + session.uuid() + ">";
}

// Bytes of one sample of a session format; 0 for a format no session has.
uint32_t bytesPerSample(int32_t format)
{
    // 24-bit samples take four bytes, the same as 32-bit ones. The result is the divisor that
    // every segment byte length must be a multiple of.
    switch (format) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 24:
    case 32:
        return 4;
    default:
        return 0;
    }
}

// A component 0..1 times 255, truncated; out of range it is clamped, so it never spills
// into its neighbour's byte.
uint32_t colorComponent(double value) { return uint32_t(std::clamp(value, 0.0, 1.0) * 255.0); }

const char* typeName(int32_t type)
{
    switch (type) {
    case KRTrackTypeMono:
        return "Mono";
    case KRTrackTypeStereo:
        return "Stereo";
    case KRTrackTypeMusic:
        return "Music";
    default:
        return nullptr;
    }
}

// The inverse of typeName. An unknown name gives 0; restoreTracks refuses it, while
// unavailableSegmentFiles passes it to the reader, which then treats the entry as audio.
int32_t typeOfName(const std::string& name)
{
    if (name == "Mono")
        return KRTrackTypeMono;
    if (name == "Stereo")
        return KRTrackTypeStereo;
    if (name == "Music")
        return KRTrackTypeMusic;
    return 0;
}

Error unrecognized(const fs::path& file, const std::string& why)
{
    // Code -2 marks contents that are not usable. readAutomation relies on it to tell a malformed
    // file from a missing one.
    return Error::cocoa(-2, "The session file " + file.string() + " can't be read: " + why);
}

// The timing of one segment as a track of the tracks file gives it; why it cannot be
// played, naming the field, or empty.
std::string segmentTimingProblem(const Value& entry)
{
    using namespace KRStoredValues;
    // The end is checked as a value of its own, so two fields that are each in range can't add up
    // past the limit.
    const double location = entry["Range"]["Location"].doubleValue();
    const double duration = entry["Range"]["Duration"].doubleValue();
    for (const std::string& why : { kSegmentLocation.problem(location), kSegmentDuration.problem(duration),
             kSegmentEnd.problem(location + duration), kFadeIn.problem(entry["FadeIn"].doubleValue()),
             kFadeOut.problem(entry["FadeOut"].doubleValue()), kPhase.problem(entry["Phase"].doubleValue()) })
        if (!why.empty())
            return why;
    return {};
}

// A time signature as the session settings can hold it. A file without one (0/0) gets 4/4.
std::optional<KRTimeSignature> readTimeSignature(const Value& meta, std::string& problem)
{
    const int32_t beats = meta["TimeSignature"]["Beats"].intValue();
    const int32_t duration = meta["TimeSignature"]["Duration"].intValue();
    // Only both fields at zero stand for "absent". A pair such as 0/4 or 4/0 goes to the check
    // like any other pair.
    if (beats == 0 && duration == 0)
        return KRTimeSignature {};
    problem = KRStoredValues::timeSignatureProblem(beats, duration);
    if (!problem.empty())
        return std::nullopt;
    return KRTimeSignature { beats, duration };
}

// A setting of a session file within the range its control gives it: what lies outside
// (a hand-edited 1e30, or -5) would play and export as full-scale noise. A value moved
// is logged and, for a level, counted, so the user is told once.
double withinLimit(
    const KRValueLimit& limit, double value, const fs::path& file, const std::string& what, size_t* moved = nullptr)
{
    // A value is moved only when nearest() gives something other than the value itself. Only then
    // is it logged and, when a counter is given, counted once.
    const double within = limit.nearest(value);
    if (within != value) {
        if (moved)
            ++*moved;
        logLine("Session file %s: %s is %g, outside %g to %g; it is set to %g", file.c_str(), what.c_str(), value,
            limit.low, limit.high, within);
    }
    return within;
}

float levelInRange(float value, const fs::path& file, const std::string& what, size_t& moved,
    const KRValueLimit& limit = KRStoredValues::kLevel)
{
    return float(withinLimit(limit, value, file, what, &moved));
}

// Reads a JSON file of the folder: a POSIX error when it cannot be read, -2 when it is
// not JSON or not of the expected kind.
bool readJSON(const fs::path& file, Value::Type expected, Value& value, Error* error)
{
    Error readError;
    std::optional<Value> parsed = Value::readJSONFile(file, &readError);
    // A missing or unreadable file keeps its POSIX error, so callers can tell it from bad
    // contents. Bad contents all become -2, with the parser's reason when it gave one.
    if (!parsed && readError.domain == kPOSIXErrorDomain)
        return fail(error, readError);
    if (!parsed)
        return fail(error, unrecognized(file, readError.description.empty() ? "not JSON" : readError.description));
    // Even valid JSON is refused when its top level is of the other kind, so an object where an
    // array is expected fails here.
    if (parsed->type() != expected)
        return fail(error, unrecognized(file, expected == Value::Type::Array ? "not an array" : "not an object"));
    value = std::move(*parsed);
    return true;
}

} // namespace

// Accepts exactly one path component: not empty, not . or .., no separator, and no NUL, which
// would cut the name short at the C calls. This way folder / name always stays directly inside
// folder.
bool KRIsPlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// Runs before every open and save. When a commit file exists, each staged file it names is renamed
// over its target, the folder is synced and the commit removed. A commit that doesn't read as an
// array is removed without renaming anything, and its staged files fall to the sweep below.
void KRFinishInterruptedSave(const fs::path& folder)
{
    std::error_code ec;
    const fs::path commit = folder / kCommitFileName;
    // symlink_status is used so that a commit which is a dangling link still counts as present and
    // is removed.
    if (fs::exists(fs::symlink_status(commit, ec))) {
        std::string text;
        std::optional<Value> names;
        if (readWholeFile(commit, text))
            names = Value::fromJSON(text);
        if (names && names->isArray()) {
            for (const Value& entry : names->array()) {
                const std::string name = entry.stringValue();
                // A name with a separator, or a dot entry, is skipped, so no rename can reach
                // outside the folder.
                if (!KRIsPlainFileName(name))
                    continue;
                const fs::path staged = stagedPath(folder, name);
                // A staged file that is absent, for example one an earlier run already renamed, is
                // passed over without a log line. Only a rename that fails is logged.
                if (fs::is_regular_file(fs::symlink_status(staged, ec))
                    && ::rename(staged.c_str(), (folder / name).c_str()) != 0)
                    logLine("Can't finish the interrupted save of %s in %s", name.c_str(), folder.c_str());
            }
            // The renames are synced before the commit is removed below. The commit goes whether
            // or not every rename succeeded.
            syncFolder(folder);
            logLine("Finished an interrupted save of the session at %s", folder.c_str());
        }
        fs::remove(commit, ec);
    }
    // Whatever is staged without a commit belongs to a save that never finished.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with('.'))
            continue;
        // For a target x this matches ".x.saving". The test below matches temporaries such as
        // ".x.saving.7.tmp" and ".save-commit.7.tmp".
        const bool staged = name.ends_with(kStagedSuffix);
        // The temporary files of writing a staged file or the commit (".<name>.<id>.tmp").
        const bool stagedTemporary = name.ends_with(".tmp")
            && (name.find(std::string(kStagedSuffix) + ".") != std::string::npos
                || name.starts_with(std::string(".") + kCommitFileName + "."));
        if (staged || stagedTemporary) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// The files of one save, staged beside their targets until the commit.
struct KRSessionManager::PendingSave {
    fs::path folder;
    std::vector<std::string> names; // targets staged so far, in order
    // Music segments and the URL each gets once the save is committed.
    std::vector<std::pair<std::shared_ptr<KRMusicSegment>, fs::path>> musicURLs;

    // The name is recorded only after the staged copy has been written, so discard() removes only
    // copies this save actually made.
    bool stage(const std::string& name, const std::string& contents, Error* error)
    {
        if (!writeFileAtomically(stagedPath(folder, name), contents, error))
            return false;
        names.push_back(name);
        return true;
    }
    // Only staged copies are removed; the targets keep the last committed save. Music files that
    // flushTracks stages are pushed onto names too, so they go as well.
    void discard()
    {
        std::error_code ec;
        for (const std::string& name : names)
            fs::remove(stagedPath(folder, name), ec);
    }
};

namespace {

// Reads the segments of one open (or check) of a session folder: maps each audio file
// once, reads music files, and sorts out the files that are missing or unreadable.
class SegmentReader {
public:
    // What one "Segments" entry gives: a segment, an entry kept aside because a file of
    // it is unavailable, or a refusal (a name leading out of the folder).
    enum class Outcome { Segment, Unavailable, Refused };

    // `floatSamples`: the session's samples are 32-bit float, and the samples each
    // segment plays are checked for corrupt ones (VNSampleRule).
    SegmentReader(fs::path folder, uint32_t sampleSize, bool bringBackParked, bool floatSamples = false)
        : m_folder(std::move(folder))
        , m_sampleSize(sampleSize)
        , m_bringBackParked(bringBackParked)
        , m_floatSamples(floatSamples)
    {
    }

    // A music entry is read from the last name in its Files. An audio entry maps one file per
    // channel. Every name is checked against the folder even after the entry is known to be
    // unavailable, so a refused name is never hidden behind a missing file, and a refusal makes
    // the whole open fail.
    Outcome read(const Value& entry, int32_t type, std::shared_ptr<KRTrackSegment>& segment, Error* error)
    {
        const Value& files = entry["Files"];
        if (files.size() == 0) {
            // A music segment whose save could not write its file: kept as it is.
            logLine("Session at URL %s: a segment names no file", m_folder.c_str());
            return Outcome::Unavailable;
        }
        if (type == KRTrackTypeMusic) {
            // Only the last of the listed files is read for a music track; earlier names are not
            // checked.
            const std::string name = files[files.size() - 1]["FileName"].stringValue();
            if (!insideFolder(name))
                return refuse(name, error);
            if (!present(name))
                return Outcome::Unavailable;
            Error midiError;
            segment = KRMusicSegment::segmentWithContentsOfURL(m_folder / name, 0, &midiError);
            if (!segment) {
                logLine("Session at URL %s: the music file %s can't be read (%s)", m_folder.c_str(), name.c_str(),
                    midiError.description.c_str());
                note(m_unavailable.unreadable, name);
                return Outcome::Unavailable;
            }
            return Outcome::Segment;
        }
        auto audio = std::make_shared<KRAudioSegment>();
        bool complete = true;
        // Channels are added in the order listed. A channel that fails leaves the partly built
        // segment to be dropped, not returned.
        for (const Value& channel : files.array()) {
            const std::string name = channel["FileName"].stringValue();
            if (!insideFolder(name))
                return refuse(name, error);
            if (!complete)
                continue; // kept aside already; the other names are still checked
            if (!present(name)) {
                complete = false;
                continue;
            }
            // Each name is mapped once for the whole open, and segments that name the same file
            // share the mapping.
            const std::shared_ptr<VNMemoryMappedFile> mapped = mapping(name);
            const int64_t offset = channel["Range"]["Offset"].integerValue();
            const int64_t length = channel["Range"]["Length"].integerValue();
            // The bounds are tested without adding offset and length, so huge values can't wrap
            // past the check. Example: for a 1000-byte file with offset 900 only lengths up to 100
            // pass, and with 16-bit samples the length must also be even.
            if (!mapped || offset < 0 || length < 0 || uint64_t(offset) > mapped->length()
                || uint64_t(length) > mapped->length() - uint64_t(offset) || length % m_sampleSize != 0
                || !audio->addChannelMapFile(mapped, { uint64_t(offset), uint64_t(length) })) {
                // A null mapping was already logged by mapping(), so only a range fault is logged
                // here.
                if (mapped)
                    logLine("Session at URL %s: the byte range of %s lies outside the file", m_folder.c_str(),
                        name.c_str());
                note(m_unavailable.unreadable, name);
                complete = false;
            } else if (!checkSamples(name, *mapped, { uint64_t(offset), uint64_t(length) })) {
                note(m_unavailable.unreadable, name);
                complete = false;
            }
        }
        // An entry with any missing or bad channel yields no segment at all. It is kept aside, not
        // partly played.
        if (!complete)
            return Outcome::Unavailable;
        segment = std::move(audio);
        return Outcome::Segment;
    }

    const KRUnavailableFiles& unavailable() const { return m_unavailable; }
    // The files holding corrupt samples, each with how many (in the ranges its segments
    // play), in the order they were found.
    const std::vector<std::pair<std::string, uint64_t>>& corrupt() const { return m_corrupt; }

private:
    // Holds the samples of `range` of `file` to the rule every sample read from a file
    // meets (VNSampleRule, which the import applies too): a file holding corrupt samples
    // is marked, so that those play as silence, and noted for the user. Each sample is
    // read and counted once however many segments play it (trimmed copies overlap), with
    // plain reads that leave none of its pages in memory. False when the file cannot be
    // read.
    bool checkSamples(const std::string& name, VNMemoryMappedFile& file, KRByteRange range)
    {
        // Only sessions of 32-bit float samples are checked; other formats pass without any read.
        if (!m_floatSamples)
            return true;
        constexpr size_t kChunkSamples = size_t(1) << 16;
        // The buffer holds at most 65536 floats, and fewer for a short range.
        std::vector<float> samples(size_t(std::min<uint64_t>(range.length / sizeof(float), kChunkSamples)));
        uint64_t found = 0;
        for (const KRByteRange unread : uncheckedParts(name, range))
            for (uint64_t at = 0; at + sizeof(float) <= unread.length;) {
                const size_t count = size_t(std::min<uint64_t>((unread.length - at) / sizeof(float), samples.size()));
                iovec part { samples.data(), count * sizeof(float) };
                // A failed read makes the channel unreadable, so its segment is kept aside.
                if (!file.read(unread.location + at, &part, 1)) {
                    logLine("Session at URL %s: the samples of %s can't be read", m_folder.c_str(), name.c_str());
                    return false;
                }
                found += VNSampleFormat::corruptSamples(samples.data(), count);
                at += count * sizeof(float);
            }
        if (found == 0)
            return true;
        // The mark is set on the shared mapping, so every segment that plays this file plays its
        // corrupt samples as silence.
        file.markCorruptSamples();
        logLine("Session at URL %s: %llu samples of %s are NaN, infinite or beyond %g; they play as silence",
            m_folder.c_str(), (unsigned long long)found, name.c_str(), double(VNSampleRule::kLoudestSample));
        // Counts for one file add up across the ranges checked. Because uncheckedParts hands out
        // only new bytes, a sample at a given alignment is counted once.
        auto known
            = std::find_if(m_corrupt.begin(), m_corrupt.end(), [&](const auto& entry) { return entry.first == name; });
        if (known == m_corrupt.end())
            m_corrupt.emplace_back(name, found);
        else
            known->second += found;
        return true;
    }

    // The parts of `range` of `name` that no range checked before holds, now held too.
    // Ranges are kept apart by where their samples start within four bytes, so the parts
    // start and end on samples of `range` (a hand-edited offset may lie between).
    std::vector<KRByteRange> uncheckedParts(const std::string& name, KRByteRange range)
    {
        // Disjoint [start, end) byte ranges by start, touching ones joined.
        std::map<uint64_t, uint64_t>& checked = m_checkedRanges[{ name, range.location % sizeof(float) }];
        // Example: with checked holding [0,100) and [200,300) and range [50,250), the loop joins
        // both. It returns the one part [100,200) and leaves the single range [0,300).
        const uint64_t end = range.location + range.length;
        uint64_t joinedStart = range.location, joinedEnd = end, at = range.location;
        std::vector<KRByteRange> parts;
        // The walk starts from the last range that begins at or before location if that range
        // reaches location (touching counts); otherwise it starts from the first range after.
        auto it = checked.upper_bound(range.location);
        if (it != checked.begin() && std::prev(it)->second >= range.location)
            --it;
        // The test is <= end, so a range that only touches the end is joined as well.
        while (it != checked.end() && it->first <= end) {
            if (it->first > at)
                parts.push_back({ at, it->first - at });
            // at only moves forward, so a range inside an earlier one adds no part.
            at = std::max(at, it->second);
            joinedStart = std::min(joinedStart, it->first);
            joinedEnd = std::max(joinedEnd, it->second);
            it = checked.erase(it);
        }
        if (at < end)
            parts.push_back({ at, end - at });
        // The joined range replaces every range it swallowed, which keeps the map disjoint.
        checked.emplace(joinedStart, joinedEnd);
        return parts;
    }

    // A linear search keeps the first-seen order the user message lists names in, and drops
    // duplicates.
    static void note(std::vector<std::string>& names, const std::string& name)
    {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }

    // The error names the tracks file, since the bad name came from it.
    Outcome refuse(const std::string& name, Error* error)
    {
        logLine("Error while opening session at URL %s. Can't load file %s", m_folder.c_str(), name.c_str());
        fail(error,
            unrecognized(
                m_folder / KRSessionManager::kTracksFileName, "the file " + name + " lies outside the session folder"));
        return Outcome::Refused;
    }

    // One plain name of an entry that is not a link (which could lead anywhere) nor one
    // of the files a save rewrites.
    bool insideFolder(const std::string& name) const
    {
        // A link is refused even when it points inside the folder. A name that doesn't exist
        // passes this check and is handled by present().
        std::error_code ec;
        return KRIsPlainFileName(name) && !isReservedName(name)
            && !fs::is_symlink(fs::symlink_status(m_folder / name, ec));
    }

    // A file the folder lacks comes back from the undo folder when a removal parked it
    // there (an open does it, a check does not); true when the folder holds it now.
    bool present(const std::string& name)
    {
        const fs::path path = m_folder / name;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec)))
            return true;
        // A check may run off the main thread, so only an open looks at the undo model.
        if (m_bringBackParked) {
            // moveItem puts the parked file back under the same name, so the mapping and read that
            // follow find it in the folder.
            const fs::path parked = KRUndo::UndoFolderPath() / name;
            if (fs::exists(fs::symlink_status(parked, ec)) && moveItem(parked, path)) {
                logLine("Brought %s back from the undo folder into %s", name.c_str(), m_folder.c_str());
                return true;
            }
        }
        // A file is recorded as missing only when neither the folder nor the undo folder could
        // supply it.
        note(m_unavailable.missing, name);
        return false;
    }

    // Segments naming the same file share one mapping; null when it cannot be mapped.
    std::shared_ptr<VNMemoryMappedFile> mapping(const std::string& name)
    {
        const auto known = m_mappedFiles.find(name);
        if (known != m_mappedFiles.end())
            return known->second;
        Error mapError;
        // A map that fails is cached as null as well, so the same file is not tried again for each
        // segment naming it.
        std::shared_ptr<VNMemoryMappedFile> mapped = VNMemoryMappedFile::map(m_folder / name, true, &mapError);
        if (!mapped)
            logLine("Error while opening session at URL %s. Can't load file %s (%s)", m_folder.c_str(), name.c_str(),
                mapError.description.c_str());
        m_mappedFiles.emplace(name, mapped);
        return mapped;
    }

    fs::path m_folder;
    uint32_t m_sampleSize;
    bool m_bringBackParked;
    bool m_floatSamples;
    std::map<std::string, std::shared_ptr<VNMemoryMappedFile>> m_mappedFiles;
    KRUnavailableFiles m_unavailable;
    std::map<std::pair<std::string, uint64_t>, std::map<uint64_t, uint64_t>> m_checkedRanges;
    std::vector<std::pair<std::string, uint64_t>> m_corrupt;
};

} // namespace

// What one open shares between its steps.
struct KRSessionManager::OpenState {
    // The absolute folder every file of the open is read from.
    fs::path folder;
    SegmentReader segments;
    std::vector<std::string> messages; // told the user once the session is open
    Value automation = Value::Array(); // read and checked before the buses
    // Counted across sends, bus volumes and automation marks, then told as one sentence.
    size_t levelsMoved = 0; // levels brought within the range of their controls
};

KRSessionManager& KRSessionManager::sharedManager() { return KRModel::sharedModel().sessionManager(); }

KRSessionManager::KRSessionManager(KRModel& model)
    : m_model(model)
{
}

// Reports each phase of a save by name: "staged" plus a name, "committed", "replaced" plus a name,
// and "finished".
void KRSessionManager::step(const std::string& name) const
{
    if (m_saveStepObserver)
        m_saveStepObserver(name);
}

// Creating ---------------------------------------------------------------------------

std::shared_ptr<KRSoundSession> KRSessionManager::createSessionWithSampleRate(uint32_t sampleRate, int32_t format)
{
    // A session its own folder would refuse to open again is not made.
    std::string problem = KRStoredValues::kSampleRate.problem(sampleRate);
    // Each check runs only when no earlier one failed, so problem names the first setting that
    // failed.
    if (problem.empty())
        problem = KRStoredValues::sampleFormatProblem(format);
    if (!problem.empty()) {
        logLine("Can't create new session: %s", problem.c_str());
        return nullptr;
    }
    auto session = std::make_shared<KRSoundSession>(sampleRate, format, uuidString());
    // The folder is named by a fresh UUID, distinct from the session's own UUID made on the line
    // above.
    const fs::path folder = Sandbox::autosavedInformation() / uuidString();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // is_directory also covers a path that already exists but is not a folder.
    if (ec || !fs::is_directory(folder)) {
        logLine("Can't create new session storage. %s", ec ? ec.message().c_str() : "Not a folder");
        return nullptr;
    }
    KRUndo::addSkipBackupAttributeToItemAtURL(folder);
    session->setUrl(folder);
    session->setTempo(120.0);
    session->setQuantization(0);

    std::shared_ptr<KRSoundBus> reverb = session->createBusWithTitle(localized("REVERB"));
    reverb->setInserts({ "vornak_reverb" });
    reverb->setOutput("output");
    reverb->setVolume(0.25f);
    std::shared_ptr<KRSoundBus> delay = session->createBusWithTitle(localized("DELAY"));
    delay->setInserts({ kDelayPluginName });
    delay->setOutput("output");
    // Before the first save, so the new folder holds the settings the session starts with.
    m_model.resetEffectsForNewSession();

    // The result of this first save is not checked, and the session is returned either way.
    flushSession(*session);
    return session;
}

bool KRSessionManager::addDefaultTrack()
{
    // Adding a track needs an open session; with none, false is returned and nothing is made.
    const std::shared_ptr<KRSoundSession> session = m_model.currentSession();
    if (!session)
        return false;
    std::shared_ptr<KRSoundTrack> track
        = KRTrackFactory::factoryWithStorageURL(session->url())
              .trackOfType(KRTrackTypeMono, session->sampleFormat(), session->sampleRate());
    // The new track takes the "mic" input, and is made recordable, only when no track of the
    // session has that input yet.
    const bool micTaken = std::any_of(session->tracks().begin(), session->tracks().end(),
        [](const std::shared_ptr<KRSoundTrack>& other) { return other->input() == std::optional<std::string>("mic"); });
    if (!micTaken)
        track->setInput("mic");
    const bool added = m_model.addTrack(track);
    if (added && !micTaken)
        m_model.setTrackRecordable(track, true);
    // Only for the session's first track while nothing marks it as used. The fingerprint taken
    // then lets isUntouched tell later whether anything changed.
    if (added && session->tracks().size() == 1 && mayBeUntouched(*session))
        markStarted(*session);
    // Saved at once: a first take cut short by a crash is recovered onto this track.
    Error error;
    // The save runs only when the model accepted the track; a failed save is logged and does not
    // change the result.
    if (added && !flushSession(*session, &error))
        logLine("The new session's default track could not be saved: %s", error.description.c_str());
    return added;
}

// Combines the content signature with a hash of the parameters of every effect named by a bus's or
// track's inserts and input. An effect named in several places is hashed once per place, so the
// order of buses and inserts changes the result.
uint64_t KRSessionManager::editFingerprint(const KRSoundSession& session) const
{
    // Effect settings live with the model's units, not in the session's signature.
    std::string effects;
    const auto add = [&](const std::string& name) {
        if (const std::optional<KRUnitInfo> effect = m_model.effectForName(name))
            effects += name + '\n' + Value(effect->parameters).toJSON() + '\n';
    };
    const auto addBus = [&](const KRSoundBus& bus) {
        for (const std::string& insert : bus.inserts())
            add(insert);
        if (bus.input())
            add(*bus.input());
    };
    for (const auto& bus : session.buses())
        addBus(*bus);
    for (const auto& track : session.tracks())
        addBus(*track);
    const uint64_t settings = std::hash<std::string> {}(effects);
    return session.contentSignature() ^ (settings * 0x100000001b3ULL);
}

void KRSessionManager::markStarted(KRSoundSession& session) const
{
    session.setStartFingerprint(editFingerprint(session));
}

// Static and cheap: any title, author, genre or recorded content rules out "untouched" without
// computing a fingerprint.
bool KRSessionManager::mayBeUntouched(const KRSoundSession& session)
{
    return !session.title() && !session.author() && !session.genre() && !session.holdsRecordedContent();
}

bool KRSessionManager::isUntouched(const KRSoundSession& session) const
{
    // Untouched needs a start fingerprint, which only markStarted sets, equal to the current one.
    // A session that was never marked is never untouched.
    return mayBeUntouched(session) && session.startFingerprint()
        && *session.startFingerprint() == editFingerprint(session);
}

// Opening ----------------------------------------------------------------------------

std::shared_ptr<KRSoundSession> KRSessionManager::openSessionAtURL(
    const fs::path& givenFolder, Error* error, KRUnavailableFiles* unavailable, bool toldBefore)
{
    // The segments map their files by absolute paths.
    std::error_code absoluteError;
    // An empty path is passed through as it is; any other path is made absolute and normalized.
    const fs::path folder
        = givenFolder.empty() ? givenFolder : fs::absolute(givenFolder, absoluteError).lexically_normal();
    // This runs before any read, so the files read are those a committed save meant to leave.
    KRFinishInterruptedSave(folder);

    Value meta;
    Error readError;
    std::optional<Value> parsed = Value::readJSONFile(folder / kSessionFileName, &readError);
    // A POSIX error means the file couldn't be read at all. It goes to the caller unchanged, which
    // lets the caller tell a missing session from a damaged one.
    if (!parsed && readError.domain == kPOSIXErrorDomain) {
        logLine("Can't load session at URL %s. %s", folder.c_str(),
            error ? readError.description.c_str() : "No error description");
        fail(error, readError);
        return nullptr;
    }
    // Valid JSON that is not an object is refused with its own reason; otherwise the parser's
    // reason is used.
    if (!parsed || !parsed->isDictionary()) {
        logLine("Can't recognize session fromat at URL %s", folder.c_str());
        fail(error, unrecognized(folder / kSessionFileName, parsed ? "not a JSON object" : readError.description));
        return nullptr;
    }
    meta = std::move(*parsed);

    // The checks below run in order (rate, format, quantization, time signature), and each runs
    // only while the earlier ones passed.
    const int64_t sampleRate = meta["SampleRate"].integerValue();
    const int32_t sampleFormat = meta["SampleFormat"].intValue();
    std::string problem = KRStoredValues::kSampleRate.problem(double(sampleRate));
    // The format is checked from the full integer read, not from the int32 sampleFormat above.
    if (problem.empty())
        problem = KRStoredValues::sampleFormatProblem(meta["SampleFormat"].integerValue());
    if (problem.empty())
        problem = KRStoredValues::kQuantization.problem(double(meta["Quantization"].integerValue()));
    std::optional<KRTimeSignature> timeSignature;
    if (problem.empty())
        timeSignature = readTimeSignature(meta, problem);
    if (!problem.empty()) {
        logLine("Can't recognize session fromat at URL %s", folder.c_str());
        fail(error, unrecognized(folder / kSessionFileName, problem));
        return nullptr;
    }
    // A file without a UUID gets a fresh one, which the next save writes.
    std::string uuid = meta["UUID"].stringValue();
    if (uuid.empty())
        uuid = uuidString();
    auto session = std::make_shared<KRSoundSession>(uint32_t(sampleRate), sampleFormat, uuid);
    session->setUrl(folder);
    if (const std::string* author = meta["Author"].asString())
        session->setAuthor(*author);
    if (const std::string* genre = meta["Genre"].asString())
        session->setGenre(*genre);
    if (const std::string* title = meta["Title"].asString())
        session->setTitle(*title);
    // Read whole: a tempo read at single precision would come back from every save changed.
    const double tempo = meta["Tempo"].doubleValue();
    // Held by the setter's own rule, so what opens is what the model would have made of it.
    std::vector<std::string> moved;
    // setTempo applies the model's own rule and returns false when it keeps another tempo.
    if (!session->setTempo(tempo)) {
        // Told as every other value brought within limits is: the session plays at another
        // tempo than its file gives, which the user hears.
        logLine("Session at URL %s has no usable tempo; using %g", folder.c_str(), session->tempo());
        moved.push_back(meta["Tempo"].isNumber()
                ? formatString(localized("The tempo of this session, %g BPM, is no tempo it can play at; it is set to "
                                         "%g BPM.")
                                   .c_str(),
                    tempo, session->tempo())
                : formatString(localized("The file of this session gives no tempo; it is set to %g BPM.").c_str(),
                    session->tempo()));
    } else if (withinLimit(KRStoredValues::kTempo, tempo, folder / kSessionFileName, "the tempo") != tempo)
        moved.push_back(formatString(localized("The tempo of this session, %g BPM, lay outside what its controls "
                                               "allow; it is set to %g BPM.")
                                         .c_str(),
            tempo, session->tempo()));
    session->setQuantization(uint32_t(meta["Quantization"].integerValue()));
    // The value is present here: it is set whenever problem stayed empty, and the return above
    // handles every other case.
    session->setTimeSignature(*timeSignature);
    const std::optional<DateCalendar::Date> created
        = DateCalendar::dateWithISODateTimeString(meta["CreationDate"].stringValue());
    // A missing or unparsable date becomes the current time, and the next save writes that.
    session->setCreationDate(created ? *created : DateCalendar::now());

    // Float checks run only for format 32. Parked files are brought back since this is an open,
    // not a check. The tempo messages collected above become the first of the messages.
    OpenState state { folder, SegmentReader(folder, bytesPerSample(sampleFormat), true, sampleFormat == 32),
        std::move(moved) };
    // The order matters. Tracks come first because buses and automation find tracks by name.
    // Automation is read and checked before restoreBuses, so a malformed automation file fails the
    // open before any effect is added to the model.
    if (!restoreTracks(*session, state, error) || !readAutomation(state, error)
        || !restoreBuses(*session, state, error))
        return nullptr;
    restoreAutomation(*session, state);
    if (state.levelsMoved > 0)
        state.messages.push_back(formatString(
            localizedPlural((long long)state.levelsMoved,
                "%zu level of this session lay outside what the mixer's controls allow (0 to 1) and was set to the "
                "nearest they allow.",
                "%zu levels of this session lay outside what the mixer's controls allow (0 to 1) and were set to "
                "the nearest they allow.")
                .c_str(),
            state.levelsMoved));
    // When toldBefore is set, the corrupt-sample list and the unavailable files are only logged,
    // not told again.
    if (const auto& silenced = state.segments.corrupt(); !silenced.empty() && !toldBefore) {
        // Each file on a line of its own, so that its name reads whole.
        std::string files;
        for (const auto& [name, count] : silenced)
            files += "\n"
                + formatString(localizedPlural((long long)count, "%s (%llu sample)", "%s (%llu samples)").c_str(),
                    name.c_str(), (unsigned long long)count);
        state.messages.push_back(
            localizedPlural((long long)silenced.size(),
                "An audio file of this session holds samples no recording can hold (not numbers, or louder than "
                "+120 dBFS). They play and export as silence:",
                "Audio files of this session hold samples no recording can hold (not numbers, or louder than +120 "
                "dBFS). They play and export as silence:")
            + files);
    }
    const KRUnavailableFiles& lacking = state.segments.unavailable();
    if (!lacking.empty()) {
        logLine("Session at URL %s opened with segments kept aside: %zu files missing, %zu unreadable", folder.c_str(),
            lacking.missing.size(), lacking.unreadable.size());
        // A caller that passes unavailable receives the list and does its own telling, so no
        // message is added here.
        if (unavailable)
            *unavailable = lacking;
        else if (!toldBefore)
            state.messages.push_back(lacking.message(folder));
    }
    // The opened content counts as saved, so the session starts out unmodified.
    session->setSavedSignature(session->contentSignature());
    // Saved as started and nobody changed it since: it still is.
    if (meta["Untouched"].boolValue() && mayBeUntouched(*session))
        markStarted(*session);
    KRTakeRecovery recovery = recoverInterruptedTakes(*session);
    // The alert is posted to the main run loop and shown after this open returns. Errors from take
    // recovery follow it, one by one.
    if (!recovery.errors.empty() || !state.messages.empty())
        MainRunLoop::main().dispatchAsync([errors = std::move(recovery.errors), messages = std::move(state.messages)] {
            // One alert for all the session's news: alerts shown one after another open on
            // top of each other, and the user sees only the last.
            std::string message;
            for (const std::string& each : messages)
                message += (message.empty() ? "" : "\n\n") + each;
            if (!message.empty())
                UserInterfaceHooks::showMessage(localized("Session"), message, localized("OK"));
            for (const Error& each : errors)
                UserInterfaceHooks::showError(each);
        });
    return session;
}

// A check only: the reader neither brings parked files back nor checks samples. Only missing
// files, failed maps or music reads, and bad byte ranges are counted. If either JSON file can't be
// read, the result is empty.
KRUnavailableFiles KRSessionManager::unavailableSegmentFiles(const fs::path& folder)
{
    std::optional<Value> meta = Value::readJSONFile(folder / kSessionFileName);
    std::optional<Value> tracks = Value::readJSONFile(folder / kTracksFileName);
    if (!meta || !tracks)
        return {};
    const uint32_t sampleSize = bytesPerSample((*meta)["SampleFormat"].intValue());
    // A format with no known size gives 1, which every length passes.
    SegmentReader reader(folder, sampleSize ? sampleSize : 1, false);
    for (const Value& object : tracks->array()) {
        const int32_t type = typeOfName(object["Type"].stringValue());
        for (const Value& entry : object["Segments"].array()) {
            std::shared_ptr<KRTrackSegment> segment;
            // A refused name ends the scan of that track's segments; later tracks are still
            // checked.
            if (reader.read(entry, type, segment, nullptr) == SegmentReader::Outcome::Refused)
                break;
        }
    }
    return reader.unavailable();
}

std::string KRUnavailableFiles::message(const fs::path& folder) const
{
    // At most six names per kind are listed, then " and N more". Example: eight missing files show
    // six names and " and 2 more".
    constexpr size_t kNamesShown = 6;
    auto list = [](const std::vector<std::string>& names) {
        std::string text;
        for (size_t i = 0; i < names.size() && i < kNamesShown; ++i)
            text += (i ? ", " : "") + names[i];
        if (names.size() > kNamesShown)
            text += formatString(localized(" and %zu more").c_str(), names.size() - kNamesShown);
        return text;
    };
    std::string text;
    if (!missing.empty())
        text += formatString(localizedPlural((long long)missing.size(), "%zu file of this session is missing: %s.",
                                 "%zu files of this session are missing: %s.")
                                 .c_str(),
            missing.size(), list(missing).c_str());
    if (!unreadable.empty())
        text += (text.empty() ? "" : " ")
            + formatString(localizedPlural((long long)unreadable.size(), "%zu file of this session cannot be read: %s.",
                               "%zu files of this session cannot be read: %s.")
                               .c_str(),
                unreadable.size(), list(unreadable).c_str());
    // The closing sentence is always added and uses the combined count for its plural.
    return text + " "
        + formatString(localizedPlural((long long)(missing.size() + unreadable.size()),
                           "Its segments are kept, silent, and come back once the file is back in %s.",
                           "Their segments are kept, silent, and come back once the files are back in %s.")
                           .c_str(),
            folder.c_str());
}

KRTakeRecovery KRSessionManager::recoverInterruptedTakes(KRSoundSession& session)
{
    return KRRecoverInterruptedTakes(
        session, [this](KRSoundSession& recovered, Error* error) { return flushSession(recovered, error); });
}

// Every track is built from its file entry, and its segments are read in order. Any timing
// problem, unknown type or refused name fails the whole open. Unavailable entries are kept aside
// on the track with their positions.
bool KRSessionManager::restoreTracks(KRSoundSession& session, OpenState& state, Error* error)
{
    const fs::path file = state.folder / kTracksFileName;
    Value tracks;
    if (!readJSON(file, Value::Type::Array, tracks, error))
        return false;

    // The count is checked before any track is made, so an oversized file is refused as a whole.
    if (const std::string why = KRStoredValues::trackCountProblem(tracks.size()); !why.empty())
        return fail(error, unrecognized(file, why));
    for (const Value& object : tracks.array()) {
        const int32_t type = typeOfName(object["Type"].stringValue());
        if (type == 0) {
            logLine("Unknown track type %s in %s", object["Type"].stringValue().c_str(), file.c_str());
            return fail(error, unrecognized(file, "unknown track type"));
        }
        std::shared_ptr<KRSoundTrack> track = KRTrackFactory::factoryWithStorageURL(state.folder)
                                                  .trackOfType(type, session.sampleFormat(), session.sampleRate());
        track->setRecordable(object["Recordable"].boolValue());
        const int64_t color = object["Color"].integerValue();
        // Red is in the low byte, then green, then blue, the layout flushTracks writes. Example:
        // 0x0080FF gives red 1.0, green 128/255 and blue 0. Alpha is always 1.
        track->setColor(KRColor { double(color & 255) / 255.0, double((color >> 8) & 255) / 255.0,
            double((color >> 16) & 255) / 255.0, 1.0 });
        track->setTitleTrack(object["titleTrack"].stringValue());
        track->setName(object["Name"].stringValue());

        std::vector<std::shared_ptr<KRTrackSegment>> segments;
        std::vector<KRSoundTrack::UnavailableSegment> keptAside;
        size_t ordinal = 0;
        for (const Value& entry : object["Segments"].array()) {
            ++ordinal;
            // A timing outside its limits refuses the whole open. The track and segment are named
            // 1-based; the track's number is the count already added plus one.
            if (const std::string why = segmentTimingProblem(entry); !why.empty())
                return fail(error,
                    unrecognized(file,
                        formatString("track %zu, segment %zu: %s", session.tracks().size() + 1, ordinal, why.c_str())));
            std::shared_ptr<KRTrackSegment> segment;
            switch (state.segments.read(entry, type, segment, error)) {
            case SegmentReader::Outcome::Refused:
                return false;
            case SegmentReader::Outcome::Unavailable:
                // The entry is kept exactly as read, with its 0-based index among the track's
                // entries, so a save puts it back in place.
                keptAside.push_back({ entry, ordinal - 1 });
                continue;
            case SegmentReader::Outcome::Segment:
                break;
            }
            segment->setRange({ entry["Range"]["Location"].doubleValue(), entry["Range"]["Duration"].doubleValue() });
            segment->setFadeInInterval(entry["FadeIn"].doubleValue());
            segment->setFadeOutInterval(entry["FadeOut"].doubleValue());
            segment->setPhase(entry["Phase"].doubleValue());
            segment->setMuted(entry["Muted"].boolValue());
            segments.push_back(std::move(segment));
        }
        // The writer puts the front segment first; so does the track.
        track->restoreSegments(std::move(segments));
        track->setUnavailableSegments(std::move(keptAside));
        session.addTrack(track);
    }
    return true;
}

bool KRSessionManager::restoreBuses(KRSoundSession& session, OpenState& state, Error* error)
{
    Value buses;
    if (!readJSON(state.folder / kBusesFileName, Value::Type::Array, buses, error))
        return false;
    // An entry whose name matches a track configures that track instead of adding a bus, and the
    // first matching track wins. Only an entry with no such track becomes a new bus.
    for (const Value& object : buses.array()) {
        const std::string name = object["Name"].stringValue();
        std::shared_ptr<KRSoundBus> bus;
        for (const auto& track : session.tracks())
            if (!bus && track->name() == name)
                bus = track;
        if (!bus) {
            bus = std::make_shared<KRSoundBus>();
            bus->setName(name);
            session.addBus(bus);
        }
        bus->setTitle(object["Title"].stringValue());
        // The input's effect is made again from its plug-in, with the saved parameters, whenever
        // the plug-in is known. The input name is set either way.
        if (object.contains("Input")) {
            const Value& input = object["Input"];
            const std::string inputName = input["Name"].stringValue();
            bus->setInput(inputName);
            if (std::shared_ptr<KRPlugin> plugin = m_model.pluginForName(input["PluginName"].stringValue()))
                m_model.addEffectWithPlugin(plugin, inputName, &input["Parameters"].dictionary());
        }
        // An Output that is not a string clears the output.
        if (const std::string* output = object["Output"].asString())
            bus->setOutput(*output);
        else
            bus->setOutput(std::nullopt);

        std::vector<std::string> sends;
        for (const Value& send : object["Sends"].array())
            sends.push_back(send["Bus"].stringValue());
        // The list first, so every send gets its automation parameter; then the levels.
        bus->setSends(sends);
        const fs::path file = state.folder / kBusesFileName;
        // Levels are brought within range and counted in levelsMoved, so the user hears of them
        // once.
        for (const Value& send : object["Sends"].array()) {
            const std::string target = send["Bus"].stringValue();
            bus->setVolumeForSend(levelInRange(send["Volume"].floatValue(), file,
                                      "the send level of " + name + " to " + target, state.levelsMoved),
                target);
        }

        std::vector<std::string> inserts;
        for (const Value& insert : object["Inserts"].array()) {
            const std::string insertName = insert["Name"].stringValue();
            inserts.push_back(insertName);
            std::optional<KRUnitInfo> effect = m_model.effectForName(insertName);
            if (!effect && !insertName.empty()) {
                // An instance made for this bus alone (the global ones exist from launch)
                // is made again from its plug-in, so the bus keeps its effect.
                const std::shared_ptr<KRPlugin> plugin = m_model.pluginForName(insert["PluginName"].stringValue());
                // Only a plug-in whose type includes the effect flag is used.
                if (plugin && (plugin->type() & KRPluginTypeEffect) && m_model.addEffectWithPlugin(plugin, insertName))
                    effect = m_model.effectForName(insertName);
            }
            // An insert whose effect can't be found or made keeps its name in the list but gets no
            // parameters.
            if (!effect || !effect->plugin)
                continue;
            // The delay takes the session's tempo with its settings; the others ignore it.
            m_model.unitRegistry().setEffectParameters(
                insertName, insert["Parameters"].dictionary(), float(session.tempo()));
        }
        bus->setInserts(std::move(inserts));

        // A pan beyond its range sounded as the nearest within it: it is set so, untold.
        bus->setLeftPan(
            float(withinLimit(KRStoredValues::kPan, object["Pan"][0].floatValue(), file, "the left pan of " + name)));
        bus->setRightPan(
            float(withinLimit(KRStoredValues::kPan, object["Pan"][1].floatValue(), file, "the right pan of " + name)));
        bus->setVolume(levelInRange(object["Volume"].floatValue(), file, "the volume of " + name, state.levelsMoved));
        // Both as saved: a soloed bus plays whether it is muted or not, and a reopened
        // session sounds as the saved one did.
        bus->setMuted(object["Muted"].boolValue());
        bus->setSolo(object["Solo"].boolValue());
    }
    return true;
}

bool KRSessionManager::readAutomation(OpenState& state, Error* error)
{
    const fs::path file = state.folder / kAutomationFileName;
    Error readError;
    if (!readJSON(file, Value::Type::Array, state.automation, &readError)) {
        // A session without automation has no file; one that does not parse is refused.
        if (readError.code == -2)
            return fail(error, readError);
        // With no file, the open goes on with no automation; restoreAutomation then has nothing to
        // apply.
        state.automation = Value::Array();
        return true;
    }
    for (const Value& object : state.automation.array())
        for (const Value& parameter : object["Parameters"].array()) {
            const Value& times = parameter["Marks"]["Timestamps"];
            // Only timestamps that have a matching value are checked, which matches the marks
            // restoreAutomation builds.
            const size_t count = std::min(times.size(), parameter["Marks"]["Values"].size());
            for (size_t i = 0; i < count; ++i)
                if (const std::string why = KRStoredValues::kMarkTime.problem(times[i].floatValue()); !why.empty())
                    return fail(error,
                        unrecognized(file,
                            formatString("%s of %s: %s", parameter["Parameter"].stringValue().c_str(),
                                object["Bus"].stringValue().c_str(), why.c_str())));
        }
    return true;
}

void KRSessionManager::restoreAutomation(KRSoundSession& session, OpenState& state)
{
    const fs::path file = state.folder / kAutomationFileName;
    for (const Value& object : state.automation.array()) {
        const std::string name = object["Bus"].stringValue();
        std::shared_ptr<KRSoundBus> bus;
        // Buses are searched before tracks, so a bus with a track's name takes the automation.
        for (const auto& candidate : session.buses())
            if (!bus && candidate->name() == name)
                bus = candidate;
        for (const auto& candidate : session.tracks())
            if (!bus && candidate->name() == name)
                bus = candidate;
        // Automation for a name no bus or track has is dropped, and the next save leaves it out.
        if (!bus)
            continue;
        for (const Value& parameter : object["Parameters"].array()) {
            const std::string parameterName = parameter["Parameter"].stringValue();
            // The parameter is added and its enabled flag set before any marks are given to it.
            bus->addAutomationParameter(parameterName, parameter["Title"].stringValue());
            bus->setAutomationParameterEnabled(parameterName, parameter["Enabled"].boolValue());
            const Value& times = parameter["Marks"]["Timestamps"];
            const Value& values = parameter["Marks"]["Values"];
            // A shorter "Values" array gives marks only where both arrays have an entry. The
            // marks are built aside and published once: one publication per mark costs
            // memory with the square of their count.
            std::vector<KRAutomationMark> marks(std::min(times.size(), values.size()));
            for (size_t i = 0; i < marks.size(); ++i)
                marks[i] = { times[i].floatValue(),
                    levelInRange(values[i].floatValue(), file,
                        formatString("mark %zu of %s of %s", i + 1, parameterName.c_str(), name.c_str()),
                        state.levelsMoved, KRStoredValues::kMarkValue) };
            // false means the bus kept only kMaxAutomationMarks of the marks. The user is told,
            // once per parameter so cut.
            if (!bus->setAutomationMarks(parameterName, std::move(marks))) {
                logLine("Session at URL %s: the automation of %s of %s holds more than %zu marks; the rest are left "
                        "out",
                    state.folder.c_str(), parameterName.c_str(), name.c_str(), KRSoundBus::kMaxAutomationMarks);
                state.messages.push_back(localized("An automation of this session holds too many marks; only the "
                                                   "first ones were opened."));
            }
        }
    }
}

// Writing ----------------------------------------------------------------------------

bool KRSessionManager::flushSession(KRSoundSession& session, Error* error)
{
    const fs::path folder = session.url();
    if (folder.empty())
        return fail(error, Error::cocoa(-1, "The session has no folder"));
    // A save left half done is finished or cleared first, so this save's staged names can't mix
    // with an older commit.
    KRFinishInterruptedSave(folder);
    // Files that segments map from elsewhere are copied into the folder before anything is staged,
    // so the tracks file never names a file the folder lacks.
    if (!writeMissingSegmentFiles(session, error))
        return false;

    // Taken before writing: an edit made while the files are written is not in them.
    const uint64_t signature = session.contentSignature();
    PendingSave save { folder, {}, {} };
    // Any staging failure removes what was staged so far. The targets are untouched, and the
    // folder still holds the last save.
    if (!flushMeta(session, save, error) || !flushBuses(session, save, error) || !flushTracks(session, save, error)
        || !flushAutomation(session, save, error)) {
        save.discard();
        return false;
    }

    Value names = Value::Array();
    for (const std::string& name : save.names)
        names.append(name);
    Error commitError;
    // The commit is the point of no return. Before it, a crash leaves only staged files, which the
    // sweep deletes. After it, the next open or save finishes the renames from its list.
    if (!writeFileAtomically(folder / kCommitFileName, names.toJSON(), &commitError)) {
        logLine("Error saving session %s to URL: %s. %s", describe(session).c_str(), folder.c_str(),
            commitError.description.c_str());
        save.discard();
        return fail(error, commitError);
    }
    step("committed");
    for (const std::string& name : save.names) {
        if (::rename(stagedPath(folder, name).c_str(), (folder / name).c_str()) != 0) {
            // The commit stays: the next open or save finishes the replacement.
            const Error renameError = Error::posix(errno, "Cannot replace " + (folder / name).string());
            logLine("Error saving session %s to URL: %s. %s", describe(session).c_str(), folder.c_str(),
                renameError.description.c_str());
            return fail(error, renameError);
        }
        step("replaced " + name);
    }
    // Synced before the commit is removed, as in KRFinishInterruptedSave.
    syncFolder(folder);
    std::error_code ec;
    fs::remove(folder / kCommitFileName, ec);
    // Music segments take their new URLs only after every rename. A save that fails leaves them
    // pointing where their files still are.
    for (auto& [segment, url] : save.musicURLs)
        segment->setUrl(url);
    // The signature taken before writing is stored, so an edit made during the save still counts
    // as unsaved.
    session.setSavedSignature(signature);
    // A folder of takes in progress that no recording uses any more goes with the save.
    KRTakePlace::removeFolderIfUnused(folder);
    step("finished");
    return true;
}

bool KRSessionManager::closeSession(std::shared_ptr<KRSoundSession> session, Error* error)
{
    // A null session gives false without filling error.
    if (!session)
        return false;
    return flushSession(*session, error);
}

bool KRSessionManager::flushEffects(KRSoundSession&, Error*) { return false; }

bool KRSessionManager::writeMissingSegmentFiles(KRSoundSession& session, Error* error)
{
    std::error_code ec;
    for (const auto& track : session.tracks())
        for (const auto& segment : track->segments()) {
            const auto* audio = dynamic_cast<const KRAudioSegment*>(segment.get());
            if (!audio)
                continue;
            // Only the file name is kept, so a mapping of a file elsewhere is written into the
            // folder under the same name. An entry that already has the name, a link included, is
            // left alone.
            for (const auto& file : audio->channelMapFiles()) {
                if (!file || file->URL().empty())
                    continue;
                const fs::path target = session.url() / file->URL().filename();
                if (fs::exists(fs::symlink_status(target, ec)))
                    continue;
                // The bytes come from the mapping itself, for its whole length.
                const std::string_view bytes(reinterpret_cast<const char*>(file->bytes()), file->length());
                Error writeError;
                if (!writeFileAtomically(target, bytes, &writeError)) {
                    logLine("Error saving session %s to URL: %s. %s", describe(session).c_str(), session.url().c_str(),
                        writeError.description.c_str());
                    return fail(error, writeError);
                }
                logLine("Wrote the missing segment file %s from its mapping", target.c_str());
            }
        }
    return true;
}

// Stages one JSON file of a save; a failure is logged with the session and its folder
// ("withoutDetails" stands for the error when the caller asked for none).
bool KRSessionManager::stageJSON(KRSoundSession& session, PendingSave& save, const char* name, const Value& value,
    const char* withoutDetails, Error* error)
{
    Error writeError;
    // Staged under its hidden name; the target is replaced only at the commit.
    if (!save.stage(name, value.toJSON(true), &writeError)) {
        logLine("Error saving session %s to URL: %s. %s", describe(session).c_str(), session.url().c_str(),
            error ? writeError.description.c_str() : withoutDetails);
        return fail(error, writeError);
    }
    step(std::string("staged ") + name);
    return true;
}

bool KRSessionManager::flushMeta(KRSoundSession& session, PendingSave& save, Error* error)
{
    Value meta = Value::Dictionary();
    if (session.title())
        meta.set("Title", *session.title());
    if (session.author())
        meta.set("Author", *session.author());
    if (session.genre())
        meta.set("Genre", *session.genre());
    meta.set("SampleRate", session.sampleRate());
    meta.set("SampleFormat", session.sampleFormat());
    meta.set("Tempo", session.tempo());
    meta.set("Quantization", session.quantization());
    Value signature = Value::Dictionary();
    signature.set("Beats", session.timeSignature().beats);
    signature.set("Duration", session.timeSignature().duration);
    meta.set("TimeSignature", std::move(signature));
    meta.set("CreationDate", DateCalendar::ISODateTimeString(session.creationDate()));
    // A session without a UUID gets one here and keeps it, so later saves write the same one.
    if (session.uuid().empty())
        session.setUuid(uuidString());
    meta.set("UUID", session.uuid());
    // "Untouched" is written only when true. An open marks the session started again only while it
    // still has no title, author, genre or recorded content.
    if (isUntouched(session))
        meta.set("Untouched", true);

    return stageJSON(session, save, kSessionFileName, meta, "No error details", error);
}

bool KRSessionManager::flushBuses(KRSoundSession& session, PendingSave& save, Error* error)
{
    // Writes the fields restoreBuses reads. Buses and tracks both go through this lambda, buses
    // first.
    auto busObject = [this](const KRSoundBus& bus) {
        Value object = Value::Dictionary();
        object.set("Name", bus.name());
        if (!bus.title().empty())
            object.set("Title", bus.title());
        // The input's plug-in and parameters are stored only when its effect exists with a
        // plug-in; otherwise only its name is stored.
        if (bus.input()) {
            Value input = Value::Dictionary();
            input.set("Name", *bus.input());
            if (const std::optional<KRUnitInfo> effect = m_model.effectForName(*bus.input());
                effect && effect->plugin) {
                input.set("PluginName", effect->plugin->name());
                input.set("Parameters", effect->parameters);
            }
            object.set("Input", std::move(input));
        }
        if (bus.output())
            object.set("Output", *bus.output());
        Value sends = Value::Array();
        for (const std::string& target : bus.sends()) {
            Value send = Value::Dictionary();
            send.set("Bus", target);
            send.set("Volume", double(bus.volumeForSend(target)));
            sends.append(std::move(send));
        }
        object.set("Sends", std::move(sends));
        Value inserts = Value::Array();
        for (const std::string& name : bus.inserts()) {
            const std::optional<KRUnitInfo> effect = m_model.effectForName(name);
            // An insert with no effect or plug-in is left out of the file, so it is gone after the
            // next open.
            if (!effect || !effect->plugin)
                continue;
            Value insert = Value::Dictionary();
            insert.set("PluginName", effect->plugin->name());
            insert.set("Name", name);
            insert.set("Parameters", effect->parameters);
            inserts.append(std::move(insert));
        }
        object.set("Inserts", std::move(inserts));
        object.set("Volume", double(bus.volume()));
        Value pan = Value::Array();
        pan.append(double(bus.leftPan()));
        pan.append(double(bus.rightPan()));
        object.set("Pan", std::move(pan));
        object.set("Muted", bus.muted());
        object.set("Solo", bus.solo());
        return object;
    };

    Value buses = Value::Array();
    for (const auto& bus : session.buses())
        buses.append(busObject(*bus));
    for (const auto& track : session.tracks())
        buses.append(busObject(*track));

    return stageJSON(session, save, kBusesFileName, buses, "No error description", error);
}

bool KRSessionManager::flushTracks(KRSoundSession& session, PendingSave& save, Error* error)
{
    const fs::path& folder = session.url();
    auto failed = [&](const Error& writeError) {
        logLine("Error saving session %s to URL: %s. %s", describe(session).c_str(), folder.c_str(),
            error ? writeError.description.c_str() : "No error description");
        return fail(error, writeError);
    };
    // Every music file written carries the session's tempo and time signature.
    const KRMusicFileTiming timing { session.tempo(), session.timeSignature().beats, session.timeSignature().duration };

    Value tracks = Value::Array();
    for (const auto& track : session.tracks()) {
        const char* type = typeName(track->type());
        if (!type) {
            logLine("Unknown track type %d", track->type());
            return failed(Error::cocoa(-1, "Unknown track type " + std::to_string(track->type())));
        }
        Value object = Value::Dictionary();
        object.set("Name", track->name());
        object.set("titleTrack", track->titleTrack());
        object.set("Recordable", track->recordable());
        const KRColor color = track->color().value_or(KRColor { 0, 0, 0, 1 });
        // Example: red 1.0, green 0.5 and blue 0 give 255 + 127*256 = 32767, since 0.5*255
        // truncates to 127.
        object.set("Color",
            int64_t(colorComponent(color.red)) + int64_t(colorComponent(color.green)) * 256
                + int64_t(colorComponent(color.blue)) * 65536);
        if (!track->title().empty())
            object.set("Title", track->title());
        object.set("Type", type);

        Value segments = Value::Array();
        for (const auto& segment : track->segments()) {
            Value entry = Value::Dictionary();
            Value range = Value::Dictionary();
            range.set("Location", segment->range().location);
            range.set("Duration", segment->range().duration);
            entry.set("Range", std::move(range));
            entry.set("Phase", segment->phase());
            entry.set("FadeIn", segment->fadeInInterval());
            entry.set("FadeOut", segment->fadeOutInterval());
            entry.set("Muted", segment->muted());
            Value files = Value::Array();
            if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment)) {
                // A file of this folder keeps its name; a new segment, or one whose file
                // lies elsewhere, gets a name of its own here.
                fs::path url = music->url();
                if (url.empty() || url.parent_path() != folder || !KRIsPlainFileName(url.filename().string())) {
                    // An empty result fails the save. Otherwise .mid is appended to the path
                    // returned.
                    const fs::path base = VNTemporaryFileURL(folder);
                    if (base.empty())
                        return failed(Error::posix(EIO, "Cannot name a music file in " + folder.string()));
                    url = base;
                    url += ".mid";
                }
                const std::string name = url.filename().string();
                Error midiError;
                // Written under its staged name, so the commit's rename gives it the final one. It
                // goes on names directly, so discard() and the commit list include it.
                if (!music->writeToURL(stagedPath(folder, name), true, &midiError, timing))
                    return failed(midiError);
                save.names.push_back(name);
                save.musicURLs.emplace_back(music, url);
                step("staged " + name);
                Value file = Value::Dictionary();
                file.set("FileName", name);
                files.append(std::move(file));
            } else if (auto audio = std::dynamic_pointer_cast<KRAudioSegment>(segment)) {
                const auto& mapped = audio->channelMapFiles();
                const std::vector<KRByteRange> ranges = audio->byteRanges();
                // A channel without a mapping is left out, so the entry can list fewer files than
                // the segment has channels.
                for (size_t channel = 0; channel < mapped.size() && channel < ranges.size(); ++channel) {
                    if (!mapped[channel])
                        continue;
                    Value file = Value::Dictionary();
                    file.set("FileName", mapped[channel]->URL().filename().string());
                    Value bytes = Value::Dictionary();
                    bytes.set("Offset", ranges[channel].location);
                    bytes.set("Length", ranges[channel].length);
                    file.set("Range", std::move(bytes));
                    files.append(std::move(file));
                }
            }
            entry.set("Files", std::move(files));
            segments.append(std::move(entry));
        }
        // Segments whose files were unavailable at the open go back as they were read, at
        // the places they had (the order of the entries is the order in which they overlap).
        Value::Array entries = std::move(*segments.asArray());
        for (const auto& kept : track->unavailableSegments())
            entries.insert(entries.begin() + std::ptrdiff_t(std::min(kept.position, entries.size())), kept.entry);
        object.set("Segments", Value(std::move(entries)));
        tracks.append(std::move(object));
    }

    return stageJSON(session, save, kTracksFileName, tracks, "No error description", error);
}

bool KRSessionManager::flushAutomation(KRSoundSession& session, PendingSave& save, Error* error)
{
    // Tracks come first here, then buses, the reverse of flushBuses.
    auto busObject = [](const KRSoundBus& bus) {
        Value object = Value::Dictionary();
        object.set("Bus", bus.name());
        Value parameters = Value::Array();
        for (const std::string& name : bus.automationParameters()) {
            const size_t count = bus.countOfAutomationMarks(name);
            const KRAutomationMark* marks = bus.automationMarks(name);
            // A parameter with no marks isn't written, so its title and enabled flag don't reach
            // the file.
            if (count == 0 || !marks)
                continue;
            Value parameter = Value::Dictionary();
            parameter.set("Parameter", name);
            const Value* information = bus.informationForParameter(name);
            parameter.set("Title", information ? (*information)["Title"].stringValue() : std::string());
            parameter.set("Enabled", bus.isAutomationParameterEnabled(name));
            Value times = Value::Array();
            Value values = Value::Array();
            for (size_t i = 0; i < count; ++i) {
                times.append(double(marks[i].time));
                values.append(double(marks[i].value));
            }
            Value markObject = Value::Dictionary();
            markObject.set("Timestamps", std::move(times));
            markObject.set("Values", std::move(values));
            parameter.set("Marks", std::move(markObject));
            parameters.append(std::move(parameter));
        }
        object.set("Parameters", std::move(parameters));
        return object;
    };

    Value automation = Value::Array();
    for (const auto& track : session.tracks())
        automation.append(busObject(*track));
    for (const auto& bus : session.buses())
        automation.append(busObject(*bus));

    return stageJSON(session, save, kAutomationFileName, automation, "No error details", error);
}

// Names --------------------------------------------------------------------------------

fs::path KRFreeItemURL(const fs::path& folder, std::string_view title, const char* extension)
{
    // Tries title.ext, then title-2.ext, title-3.ext and so on, until no entry of that name
    // exists, links included. A title that pathString can't turn into a name gives an empty base.
    const std::string safe = pathString(title).value_or("");
    fs::path candidate = folder / (safe + "." + extension);
    std::error_code ec;
    for (unsigned long number = 2; fs::exists(fs::symlink_status(candidate, ec)); ++number) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, "-%lu.%s", number, extension);
        candidate = folder / (safe + suffix);
    }
    return candidate;
}

fs::path KRSessionManager::recommendedURLForTitle(std::string_view title) const
{
    return KRFreeItemURL(Sandbox::documents(), title, kSessionExtension);
}

// True when url lies directly in the documents folder and its stem contains the title's name,
// ignoring ASCII case. Example: "Song-2.ext" matches the title "song". An empty name never
// matches.
bool KRSessionManager::isURLRecommendedForTitle(const fs::path& url, std::string_view title) const
{
    const std::string safe = lowercase(pathString(title).value_or(""));
    if (safe.empty())
        return false;
    fs::path path = url;
    // A path ending in a separator has no file name, so its parent is taken instead, and a folder
    // URL with a trailing slash works the same.
    if (!path.has_filename())
        path = path.parent_path();
    if (lowercase(path.parent_path().string()) != lowercase(Sandbox::documents().string()))
        return false;
    return lowercase(path.stem().string()).find(safe) != std::string::npos;
}

std::vector<fs::path> KRSessionManager::sessions() const
{
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(Sandbox::documents(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        // The extension is compared ignoring case. An entry with it that is not a folder is
        // skipped, and a directory error ends the listing with what was found so far.
        if (lowercase(it->path().extension().string()) == std::string(".") + kSessionExtension
            && it->is_directory(statusError))
            folders.push_back(it->path());
    }
    return folders;
}
