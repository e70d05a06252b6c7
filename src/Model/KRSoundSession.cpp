/*
 * Edits an in-memory session: settings limited by KRStoredValues, track and bus list changes, and
 * a change digest. Adding or inserting a track hands it the session's undo manager and
 * notification centre. Removing a track moves the audio files no remaining track uses into the
 * undo folder and records them on that track; inserting it again moves them back. contentSignature
 * hashes the saved content with FNV-1a so hasUnsavedChanges can compare it with the signature
 * recorded by the writer.
 */
#include "KRSoundSession.h"

#include "FileMove.h"
#include "KRUndo.h"
#include "Log.h"
#include "VNUUID.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

// Moves a file, across file systems too. A destination that exists is never
// overwritten: the file then stays where it is. Errors are logged, not fatal.
void moveFile(const fs::path& from, const fs::path& to)
{
    // symlink_status lets a dangling link still be moved, and an existing target makes this return
    // without touching either file.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec)) || fs::exists(fs::symlink_status(to, ec)))
        return;
    Error error;
    if (!moveItem(from, to, &error))
        logLine("%s", error.description.c_str());
}

// FNV-1a over the bytes of each value in turn.
class Digest {
public:
    // 64-bit FNV-1a: XOR each byte in, then multiply by the FNV prime, wrapping modulo 2^64.
    Digest& bytes(const void* data, size_t size)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i)
            m_value = (m_value ^ p[i]) * 0x100000001b3ULL;
        return *this;
    }
    // Hashes the value's in-memory bytes, so equal values of one type always hash alike, though a
    // double's 0.0 and -0.0 differ.
    template <class T> Digest& value(T v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return bytes(&v, sizeof v);
    }
    // With its length, so "ab" + "c" differs from "a" + "bc".
    Digest& text(std::string_view s) { return value(s.size()).bytes(s.data(), s.size()); }
    // The presence flag goes in first, so none and an empty string give different digests.
    Digest& optionalText(const std::optional<std::string>& s) { return s ? value(true).text(*s) : value(false); }
    uint64_t result() const { return m_value; }

private:
    uint64_t m_value = 0xcbf29ce484222325ULL;
};

// The sends and inserts lists are each preceded by their count, so different splits of the same
// names hash differently. Each send's volume follows its name. Automation enters only as its
// change count.
void digestBus(Digest& d, const KRSoundBus& bus)
{
    d.text(bus.name()).text(bus.title()).optionalText(bus.input()).optionalText(bus.output());
    const std::vector<std::string> sends = bus.sends();
    d.value(sends.size());
    for (const std::string& send : sends)
        d.text(send).value(bus.volumeForSend(send));
    d.value(bus.inserts().size());
    for (const std::string& insert : bus.inserts())
        d.text(insert);
    d.value(bus.volume()).value(bus.leftPan()).value(bus.rightPan()).value(bus.muted()).value(bus.solo());
    d.value(bus.automationChangeCount());
}

} // namespace

// Fields enter in a fixed order, and buses come before tracks, so reordering buses or tracks
// changes the digest. A track contributes its bus fields, then its own.
uint64_t KRSoundSession::contentSignature() const
{
    Digest d;
    d.optionalText(m_title).optionalText(m_author).optionalText(m_genre);
    d.value(m_sampleRate).value(m_sampleFormat).value(m_tempo).value(m_quantization);
    d.value(m_timeSignature.beats).value(m_timeSignature.duration);
    d.value(m_buses.size());
    for (const auto& bus : m_buses)
        digestBus(d, *bus);
    d.value(m_tracks.size());
    for (const auto& track : m_tracks) {
        digestBus(d, *track);
        // A track without a colour hashes as opaque black, the same as an explicit opaque black.
        // Alpha is not hashed.
        const KRColor color = track->color().value_or(KRColor { 0, 0, 0, 1 });
        d.value(track->recordable()).text(track->titleTrack()).value(track->type());
        d.value(color.red).value(color.green).value(color.blue);
        d.value(track->segmentChangeCount());
    }
    return d.result();
}

// True on the first track with a segment or the first automation parameter with at least one mark,
// on any bus or track.
bool KRSoundSession::holdsRecordedContent() const
{
    const auto marked = [](const KRSoundBus& bus) {
        for (size_t i = 0; i < bus.automationParameterCount(); ++i)
            if (bus.countOfAutomationMarks(bus.automationParameterName(i)) > 0)
                return true;
        return false;
    };
    return std::any_of(m_buses.begin(), m_buses.end(), [&](const auto& bus) { return marked(*bus); })
        || std::any_of(m_tracks.begin(), m_tracks.end(),
            [&](const auto& track) { return !track->segments().empty() || marked(*track); });
}

KRSoundSession::KRSoundSession()
    : m_creationDate(DateCalendar::now())
    , m_uuid(uuidString())
{
}

// Starts from the default constructor's date and generated UUID, then sets rate and format. An
// empty uuid keeps the generated one.
KRSoundSession::KRSoundSession(uint32_t sampleRate, int32_t sampleFormat, const std::string& uuid)
    : KRSoundSession()
{
    m_sampleRate = sampleRate;
    m_sampleFormat = sampleFormat;
    if (!uuid.empty())
        m_uuid = uuid;
}

void KRSoundSession::setUndoManager(const std::shared_ptr<UndoManager>& manager)
{
    m_undoManager = manager;
    for (const auto& track : m_tracks)
        track->setUndoManager(manager);
}

void KRSoundSession::setNotificationCenter(NotificationCenter* center)
{
    m_center = center;
    for (const auto& track : m_tracks)
        track->setNotificationCenter(center);
}

bool KRSoundSession::setTempo(double tempo)
{
    // storedTempo decides the outcome: none keeps the old tempo and answers false; otherwise the
    // value it answers is stored.
    const std::optional<double> stored = KRStoredValues::storedTempo(tempo);
    if (!stored)
        return false;
    m_tempo = *stored;
    return true;
}

void KRSoundSession::setQuantization(uint32_t quantization)
{
    // nearest maps any value to the closest grid a file holds, so this setter never refuses.
    m_quantization = uint32_t(KRStoredValues::kQuantization.nearest(quantization));
}

bool KRSoundSession::setTimeSignature(KRTimeSignature signature)
{
    if (!KRStoredValues::timeSignatureProblem(signature.beats, signature.duration).empty())
        return false;
    m_timeSignature = signature;
    return true;
}

// Room for one more track, as a session file holds them.
bool KRSoundSession::takesTrack(const std::shared_ptr<KRSoundTrack>& track) const
{
    // Refuses a null track or one already present by pointer identity. Asks trackCountProblem
    // about the count after adding; an empty answer means allowed.
    return track && std::find(m_tracks.begin(), m_tracks.end(), track) == m_tracks.end()
        && KRStoredValues::trackCountProblem(m_tracks.size() + 1).empty();
}

bool KRSoundSession::addTrack(std::shared_ptr<KRSoundTrack> track)
{
    if (!takesTrack(track))
        return false;
    track->setUndoManager(m_undoManager);
    track->setNotificationCenter(m_center);
    m_tracks.push_back(std::move(track));
    return true;
}

bool KRSoundSession::inserTrack(std::shared_ptr<KRSoundTrack> track, size_t index)
{
    if (!takesTrack(track))
        return false;
    track->setUndoManager(m_undoManager);
    track->setNotificationCenter(m_center);
    // An index past the end appends; for example, index 9 in a 3-track session inserts at 3.
    m_tracks.insert(m_tracks.begin() + std::ptrdiff_t(std::min(index, m_tracks.size())), track);
    const fs::path undoFolder = KRUndo::UndoFolderPath();
    // Parked files are found in the undo folder by file name alone, as removeTrack stored them.
    // moveFile leaves one there if its original path is occupied again. The list is then cleared,
    // so a second insert moves nothing.
    for (const fs::path& url : track->parkedFileURLs())
        moveFile(undoFolder / url.filename(), url);
    track->setParkedFileURLs({});
    return true;
}

void KRSoundSession::removeTrack(const std::shared_ptr<KRSoundTrack>& trackToRemove)
{
    // The caller may pass the array's own element: erasing it would end the argument
    // while the parked files are still being recorded on it.
    const std::shared_ptr<KRSoundTrack> track = trackToRemove;
    const auto found = std::find(m_tracks.begin(), m_tracks.end(), track);
    if (!track || found == m_tracks.end())
        return;
    // Gathers the track's distinct source files, then drops every file another track's segment
    // still names, so shared audio stays in place.
    std::vector<fs::path> files;
    for (const auto& segment : track->segments())
        for (const fs::path& url : segment->sourceFileURLs())
            if (std::find(files.begin(), files.end(), url) == files.end())
                files.push_back(url);
    std::set<fs::path> shared;
    for (const auto& other : m_tracks)
        if (other != track)
            for (const auto& segment : other->segments())
                for (const fs::path& url : segment->sourceFileURLs())
                    shared.insert(url);
    std::erase_if(files, [&](const fs::path& url) { return shared.count(url) != 0; });

    // The track is erased before its files move; the local copy above keeps it alive for the rest
    // of the method.
    m_tracks.erase(found);
    const fs::path undoFolder = KRUndo::UndoFolderPath();
    std::vector<fs::path> parked;
    for (const fs::path& url : files) {
        moveFile(url, undoFolder / url.filename());
        std::error_code ec;
        // A file counts as parked only when it now sits in the undo folder and is gone from its
        // old path. A skipped move, such as one blocked by a same-named file already parked,
        // leaves it out, so an insert won't pull the other file back.
        if (fs::exists(undoFolder / url.filename(), ec) && !fs::exists(url, ec))
            parked.push_back(url);
    }
    track->setParkedFileURLs(parked);
    // The session's list holds only the latest removal; inserTrack uses the track's own list.
    m_arrUndoFilesPath = std::move(parked);
}

void KRSoundSession::reorderTrackWithIndex(size_t oldIndex, size_t newIndex)
{
    // Both indices must name existing positions, else nothing moves. For example, [A,B,C] with 0
    // to 2 erases to [B,C], then inserts at 2, giving [B,C,A].
    if (oldIndex >= m_tracks.size() || newIndex >= m_tracks.size())
        return;
    std::shared_ptr<KRSoundTrack> track = m_tracks[oldIndex];
    m_tracks.erase(m_tracks.begin() + std::ptrdiff_t(oldIndex));
    // The new index counts in the array after the removal.
    m_tracks.insert(m_tracks.begin() + std::ptrdiff_t(std::min(newIndex, m_tracks.size())), std::move(track));
}

size_t KRSoundSession::getIndexOfTrack(const std::shared_ptr<KRSoundTrack>& track) const
{
    const auto found = std::find(m_tracks.begin(), m_tracks.end(), track);
    // An absent track also answers 0, the same as the first track.
    if (found == m_tracks.end())
        return 0;
    return size_t(found - m_tracks.begin());
}

bool KRSoundSession::addBus(std::shared_ptr<KRSoundBus> bus)
{
    if (!bus)
        return false;
    m_buses.push_back(std::move(bus));
    return true;
}

std::shared_ptr<KRSoundBus> KRSoundSession::createBusWithTitle(const std::string& title)
{
    // Takes the largest of both numbers in names of the form bus<a>-<b>, ignoring names that don't
    // parse. Buses bus1-2 and bus3-4 give 4 and a new bus5-6; no buses give bus1-2.
    unsigned largest = 0;
    for (const auto& bus : m_buses) {
        unsigned first = 0, second = 0;
        if (std::sscanf(bus->name().c_str(), "bus%u-%u", &first, &second) == 2)
            largest = std::max({ largest, first, second });
    }
    char name[64];
    std::snprintf(name, sizeof name, "bus%u-%u", largest + 1, largest + 2);
    auto bus = std::make_shared<KRSoundBus>();
    bus->setName(name);
    bus->setTitle(title);
    // bus is never null here, so addBus always accepts it.
    addBus(bus);
    return bus;
}

void KRSoundSession::removeBus(const std::shared_ptr<KRSoundBus>& bus)
{
    const auto found = std::find(m_buses.begin(), m_buses.end(), bus);
    // Only the first matching entry is removed; a bus not in the list is ignored.
    if (found != m_buses.end())
        m_buses.erase(found);
}
