#include "KRMusicSegment.h"

#include "AtomicFile.h"
#include "KRMIDINoteTiming.h"
#include "Log.h"
#include "MIDIChannelEvent.h"
#include "MIDIFile.h"
#include "MIDIMetaGenericEvent.h"
#include "MIDIMetaNumberEvent.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <queue>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kFileDivision = kVNTicksPerBeat;

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// FF 51 03: microseconds per quarter note. A tempo that is not finite or not above 0
// is ignored in favour of 120.
std::unique_ptr<MIDI::Event> tempoEvent(double tempo)
{
    if (!std::isfinite(tempo) || tempo <= 0)
        tempo = 120.0;
    const double microseconds = std::round(60'000'000.0 / tempo);
    const uint32_t value = uint32_t(std::clamp(microseconds, 1.0, double(0xFFFFFF)));
    const uint8_t bytes[3] = { uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value) };
    return std::make_unique<MIDI::MetaNumberEvent>(0, MIDI::kMetaTempo, bytes, 3);
}

// FF 58 04: numerator, denominator as a power of two, 24 clocks per click, 8 32nds per
// quarter. A signature the event cannot express is written as 4/4.
std::unique_ptr<MIDI::Event> timeSignatureEvent(int32_t beats, int32_t duration)
{
    int power = 0;
    while (power < 8 && (1 << power) < duration)
        ++power;
    if (beats < 1 || beats > 255 || duration < 1 || (1 << power) != duration) {
        beats = 4;
        power = 2;
    }
    const uint8_t bytes[4] = { uint8_t(beats), uint8_t(power), 24, 8 };
    return std::make_unique<MIDI::MetaGenericEvent>(0, MIDI::kMetaTimeSignature, bytes, 4);
}

// The notes in start order, each with a start and a length of 0 or more.
struct WrittenNote {
    uint64_t start;
    uint64_t end;
    uint8_t note;
    uint8_t velocity;
};

// A note-off names only its pitch, and the reader ends the earliest open note of that
// pitch with it. Notes of one pitch that overlap (one inside another) would come back
// with their ends swapped, and the next save would write other bytes: so each pitch's
// ends go to its notes in start order, as they will be read. What sounds is the same
// set of starts and ends; what is saved comes back and saves again unchanged.
void pairEndsAsReadBack(std::vector<WrittenNote>& notes)
{
    std::array<std::vector<size_t>, 128> byPitch;
    for (size_t i = 0; i < notes.size(); ++i)
        byPitch[notes[i].note].push_back(i);
    std::vector<uint64_t> ends;
    for (const std::vector<size_t>& indices : byPitch) {
        if (indices.size() < 2)
            continue;
        ends.clear();
        for (size_t i : indices)
            ends.push_back(notes[i].end);
        if (std::is_sorted(ends.begin(), ends.end()))
            continue;
        std::sort(ends.begin(), ends.end());
        for (size_t k = 0; k < indices.size(); ++k)
            notes[indices[k]].end = ends[k];
    }
}

std::vector<WrittenNote> notesInStartOrder(const std::vector<VNNoteInfo>& notes)
{
    std::vector<WrittenNote> written;
    written.reserve(notes.size());
    size_t mended = 0, beyond = 0;
    for (const VNNoteInfo& info : notes) {
        int64_t start = info.position();
        int64_t duration = info.duration;
        uint8_t number = info.note;
        uint8_t velocity = info.velocity;
        if (start < 0 || duration < 0 || number > 127 || velocity > 127 || velocity == 0) {
            ++mended;
            start = std::max<int64_t>(start, 0);
            duration = std::max<int64_t>(duration, 0);
            number = std::min<uint8_t>(number, 127);
            // A note-on of velocity 0 would read back as a note-off: the note would be lost.
            velocity = std::clamp<uint8_t>(velocity, 1, 127);
        }
        // A note moved past what the file can count (edited in place) is cut at the last
        // tick, or left out when it starts there: the rest of the session still saves.
        if (start + duration > VNNoteContainer::kMaxNoteEnd) {
            ++beyond;
            if (start > VNNoteContainer::kMaxNoteEnd)
                continue;
            duration = VNNoteContainer::kMaxNoteEnd - start;
        }
        written.push_back({ uint64_t(start), uint64_t(start + duration), number, velocity });
    }
    if (beyond)
        logLine("Music segment: %zu notes reach past the last tick a MIDI file can hold; they are cut there", beyond);
    if (mended)
        logLine("Music segment: %zu notes with a negative start or length or an out-of-range value written as the "
                "nearest valid note",
            mended);
    auto byStart = [](const WrittenNote& a, const WrittenNote& b) { return a.start < b.start; };
    if (!std::is_sorted(written.begin(), written.end(), byStart))
        std::stable_sort(written.begin(), written.end(), byStart);
    pairEndsAsReadBack(written);
    return written;
}

// The note events of the track, note-offs interleaved: before each note-on, the
// pending notes that end at or before it, the earliest end first and, among equal
// ends, the note started last first; the rest after the last note-on, by end.
void addNoteEvents(MIDI::Track& track, const std::vector<WrittenNote>& notes)
{
    struct Pending {
        uint64_t end;
        size_t order;
        uint8_t note;
    };
    auto later = [](const Pending& a, const Pending& b) { return a.end != b.end ? a.end > b.end : a.order < b.order; };
    std::priority_queue<Pending, std::vector<Pending>, decltype(later)> pending(later);
    uint64_t last = 0;
    auto noteOff = [&] {
        const Pending off = pending.top();
        pending.pop();
        track.addEvent(std::make_unique<MIDI::ChannelEvent>(off.end - last, 0x8, 0, off.note, 0));
        last = off.end;
    };
    for (size_t i = 0; i < notes.size(); ++i) {
        const WrittenNote& note = notes[i];
        while (!pending.empty() && pending.top().end <= note.start)
            noteOff();
        track.addEvent(std::make_unique<MIDI::ChannelEvent>(note.start - last, 0x9, 0, note.note, note.velocity));
        last = note.start;
        pending.push({ note.end, i, note.note });
    }
    while (!pending.empty())
        noteOff();
}

} // namespace

KRMusicSegment::KRMusicSegment()
    : m_notes(std::make_shared<VNNoteContainer>())
{
    m_notes->setSelecteNoteIndex(-1);
}

KRMusicSegment::~KRMusicSegment() = default;

void KRMusicSegment::setNotes(std::shared_ptr<VNNoteContainer> notes)
{
    m_notes = std::move(notes);
    notifyObservers();
    notifyNotesObservers();
}

bool KRMusicSegment::insertNote(const VNNoteInfo& note, size_t index)
{
    index = std::min(index, m_notes->noteCount());
    if (!m_notes->insertNote(note, index))
        return false;
    if (m_notes->selecteNoteIndex() >= int64_t(index))
        m_notes->setSelecteNoteIndex(m_notes->selecteNoteIndex() + 1);
    notifyNotesObservers();
    return true;
}

void KRMusicSegment::removeNoteAtIndex(size_t index)
{
    if (index >= m_notes->noteCount())
        return;
    m_notes->removeNoteAtIndex(index);
    const int64_t selected = m_notes->selecteNoteIndex();
    if (selected == int64_t(index))
        m_notes->setSelecteNoteIndex(-1);
    else if (selected > int64_t(index))
        m_notes->setSelecteNoteIndex(int32_t(selected - 1));
    notifyNotesObservers();
}

void KRMusicSegment::setSelectedNoteIndex(int32_t index)
{
    if (index == m_notes->selecteNoteIndex())
        return;
    m_notes->setSelecteNoteIndex(index);
    notifyNotesObservers();
}

void KRMusicSegment::notesDidChange()
{
    m_notes->notesDidChange();
    notifyNotesObservers();
}

std::vector<fs::path> KRMusicSegment::sourceFileURLs() const
{
    if (m_url.empty())
        return {};
    return { m_url };
}

std::shared_ptr<KRTrackSegment> KRMusicSegment::copy() const
{
    auto copy = std::make_shared<KRMusicSegment>();
    copy->m_notes = m_notes->copy();
    copy->copyTimingFrom(*this);
    return copy;
}

bool KRMusicSegment::writeToURL(
    const fs::path& url, bool atomically, Error* error, const KRMusicFileTiming& timing) const
{
    (void)atomically; // always: a music-segment file is never left half written
    if (url.empty())
        return fail(error, Error::cocoa(MIDI::kFileWriteUnknownError, "The music segment has no file to write to."));

    MIDI::File file(url);
    file.header()->setDivision(kFileDivision);
    auto track = std::make_unique<MIDI::Track>();
    track->reserve(2 * m_notes->noteCount() + 3);
    track->addEvent(tempoEvent(timing.tempo));
    track->addEvent(timeSignatureEvent(timing.beats, timing.duration));
    addNoteEvents(*track, notesInStartOrder(m_notes->notes()));
    track->addEvent(std::make_unique<MIDI::MetaGenericEvent>(0, MIDI::kMetaEndOfTrack, nullptr, 0));
    file.addTrack(std::move(track));

    MIDI::Bytes bytes;
    if (!file.serialize(bytes, error))
        return false;
    return writeFileAtomically(url, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

size_t KRMusicSegment::trackNumberInFileAtURL(const fs::path& url)
{
    MIDI::File file(url);
    if (!file.read())
        return 0;
    return size_t(file.header()->numberOfTracks());
}

std::shared_ptr<KRMusicSegment> KRMusicSegment::segmentWithContentsOfURL(
    const fs::path& url, size_t trackIndex, Error* error)
{
    MIDI::File file(url);
    if (!file.read(error))
        return nullptr;
    if (trackIndex >= file.trackCount()) {
        fail(error,
            Error::cocoa(MIDI::kFileReadCorruptFileError,
                "The MIDI file \"" + url.filename().string() + "\" has no track " + std::to_string(trackIndex + 1)
                    + "."));
        return nullptr;
    }
    const MIDI::Track& track = *file.track(trackIndex);
    KRMIDINoteTiming timing(uint64_t(file.header()->ticksPerQuarterNote()));
    auto segment = std::make_shared<KRMusicSegment>();
    VNNoteContainer& notes = *segment->m_notes;
    notes.reserve(track.eventCount() / 2);
    uint64_t fileTick = 0;
    size_t outOfReach = 0;
    for (size_t i = 0; i < track.eventCount(); ++i) {
        const MIDI::Event* event = track.event(i);
        fileTick = saturatingAdd(fileTick, event->delta());
        if (event->kind() == MIDI::Event::kMeta) {
            if (static_cast<const MIDI::MetaEvent*>(event)->type() == MIDI::kMetaEndOfTrack)
                break;
            continue; // tempo and time signature do not move notes counted in beats
        }
        const auto* channelEvent = static_cast<const MIDI::ChannelEvent*>(event);
        const uint8_t number = uint8_t(channelEvent->param1());
        if (channelEvent->type() == 0x9 && channelEvent->param2() != 0) {
            VNNoteInfo note;
            note.note = number;
            note.velocity = uint8_t(channelEvent->param2());
            if (!timing.place(fileTick, note) || !timing.startNote(notes, note))
                ++outOfReach;
        } else if (channelEvent->type() == 0x8 || channelEvent->type() == 0x9) {
            timing.endNote(notes, number, fileTick);
        }
    }
    if (outOfReach)
        logLine("Music segment: %zu notes of \"%s\" lie beyond the last representable beat and are left out",
            outOfReach, url.filename().c_str());
    segment->m_url = url;
    return segment;
}
