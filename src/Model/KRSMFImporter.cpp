/*
 * Reads a standard MIDI file and turns each track's channel events into one music segment per
 * channel. import() reads the file, decides how many tracks to walk, and hands each track to
 * populateChannels(). That function keeps a running absolute tick and a main-volume table per
 * channel, and feeds note-ons and note-offs to a KRMIDINoteTiming that places and pairs them. The
 * segments of each track are collected and replace the caller's vector only on success.
 */
#include "KRSMFImporter.h"

#include "KRMIDINoteTiming.h"
#include "Log.h"
#include "MIDIChannelControllerEvent.h"
#include "MIDIFile.h"

#include <algorithm>
#include <array>

namespace {

constexpr int32_t kMainVolume = 7;

} // namespace

bool KRSMFImporter::import(std::vector<std::shared_ptr<KRMusicSegment>>& segments, Error* error)
{
    MIDI::File file(m_midiURL);
    if (!file.read(error)) {
        logLine("Can't open MIDI %s", m_midiURL.c_str());
        return false;
    }
    // A format 0 or 2 file gives at most its first track. A file with no tracks gives none, so
    // segments becomes empty and true is still returned.
    const size_t tracks = file.header()->format() == 1 ? file.trackCount() : std::min<size_t>(file.trackCount(), 1);
    std::vector<std::shared_ptr<KRMusicSegment>> imported;
    for (size_t index = 0; index < tracks; ++index) {
        std::map<int32_t, std::shared_ptr<KRMusicSegment>> channels;
        populateChannels(channels, *file.track(index), file);
        // The map iterates by ascending channel, which gives the per-track channel order the
        // segments end up in.
        for (auto& [channel, segment] : channels)
            imported.push_back(std::move(segment));
    }
    segments = std::move(imported);
    return true;
}

bool KRSMFImporter::populateChannels(
    std::map<int32_t, std::shared_ptr<KRMusicSegment>>& channels, const MIDI::Track& track, const MIDI::File& file)
{
    KRMIDINoteTiming timing(uint64_t(file.header()->ticksPerQuarterNote()));
    std::array<int32_t, 16> volumes; // main volume per channel, 0 to 127
    volumes.fill(127);
    uint64_t fileTick = 0;
    for (size_t i = 0; i < track.eventCount(); ++i) {
        const MIDI::Event* event = track.event(i);
        // The absolute tick saturates at UINT64_MAX instead of wrapping, so a huge delta can't
        // move later events before earlier ones.
        fileTick = fileTick > UINT64_MAX - event->delta() ? UINT64_MAX : fileTick + event->delta();
        if (event->kind() != MIDI::Event::kChannel)
            continue;
        const auto* channelEvent = static_cast<const MIDI::ChannelEvent*>(event);
        const int32_t channel = channelEvent->channel();
        const int32_t type = channelEvent->type();
        // Controller 7 changes only the table. Notes that have already started keep the velocity
        // they were given.
        if (type == 0xB && channelEvent->param1() == kMainVolume) {
            volumes[size_t(channel)] = channelEvent->param2();
        } else if (type == 0x9 && channelEvent->param2() != 0) {
            // Example: velocity 100 after a main volume of 64 gives 100*64/127 = 50. Velocity 1 at
            // volume 64 gives 0, which is lifted to 1.
            VNNoteInfo note;
            note.note = uint8_t(channelEvent->param1());
            // Scaled and truncated, but never to 0: a note-on of velocity 0 is a note-off
            // in a file, so such a note would vanish at the next save.
            note.velocity = uint8_t(std::max(1, channelEvent->param2() * volumes[size_t(channel)] / 127));
            // A note past what a music segment's file can hold is refused here.
            if (!timing.place(fileTick, note) || !VNNoteContainer::fitsInFile(note))
                continue;
            // A channel gets a segment only when a note on it is placed and fits, so a channel
            // with only controllers or note-offs yields none.
            auto& segment = channels[channel];
            if (!segment)
                segment = std::make_shared<KRMusicSegment>();
            timing.startNote(*segment->notes(), note);
        } else if (type == 0x8 || type == 0x9) {
            auto found = channels.find(channel);
            if (found != channels.end())
                timing.endNote(*found->second->notes(), uint8_t(channelEvent->param1()), fileTick);
        }
    }
    return true;
}
