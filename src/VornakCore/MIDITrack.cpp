/*
 * Turns an MTrk payload into owned Event objects and writes them back. parse walks the bytes once
 * and keeps the running status, along with a delta carried over skipped system-exclusive events.
 * makeMetaEvent picks the meta class by type, and serialize applies running status again between
 * consecutive channel events.
 */
#include "MIDITrack.h"

#include "MIDIChannelControllerEvent.h"
#include "MIDIMetaGenericEvent.h"
#include "MIDIMetaNumberEvent.h"
#include "MIDIMetaTextEvent.h"

namespace MIDI {

namespace {

// Text types keep their bytes as a string, tempo becomes a number, and every other type stays as
// raw bytes.
std::unique_ptr<Event> makeMetaEvent(uint64_t delta, int32_t type, const uint8_t* data, uint64_t length)
{
    switch (type) {
    case kMetaText:
    case kMetaCopyright:
    case kMetaTrackName:
    case kMetaMarker:
        return std::make_unique<MetaTextEvent>(delta, type, data, size_t(length));
    case kMetaTempo:
        return std::make_unique<MetaNumberEvent>(delta, type, data, length);
    default:
        return std::make_unique<MetaGenericEvent>(delta, type, data, int32_t(length));
    }
}

} // namespace

std::unique_ptr<Track> Track::parse(const uint8_t* data, size_t length, Error* error)
{
    auto track = std::make_unique<Track>();
    size_t position = 0;
    uint64_t carriedDelta = 0; // deltas of skipped system-exclusive events
    int runningStatus = -1;

    // Data bytes have bit 7 clear; anything else means the event was cut short.
    auto readDataByte = [&](uint8_t& byte) {
        if (position >= length || (data[position] & 0x80))
            return false;
        byte = data[position++];
        return true;
    };
    auto malformed = [&](const char* reason) {
        fail(error, corruptFileError(reason));
        return nullptr;
    };

    while (position < length) {
        uint64_t delta;
        if (!readVariableLength(data, length, position, delta))
            return malformed("a delta time runs past the end of its track");
        // A skipped system-exclusive event's delta is added here: a sysex at delta 10 followed by
        // a note at delta 5 gives the note 15.
        delta += carriedDelta;
        if (position >= length)
            return malformed("a track ends between a delta time and its event");
        const uint8_t status = data[position++];

        if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
            int32_t metaType = 0;
            if (status == 0xFF) {
                if (position >= length)
                    return malformed("a meta event runs past the end of its track");
                metaType = data[position++];
            }
            uint64_t eventLength;
            // The length is compared with the bytes left rather than added to position, so a huge
            // length cannot wrap around.
            if (!readVariableLength(data, length, position, eventLength) || eventLength > length - position)
                return malformed("an event's data runs past the end of its track");
            if (status == 0xFF) {
                track->addEvent(makeMetaEvent(delta, metaType, data + position, eventLength));
                carriedDelta = 0;
            } else {
                // delta already includes any earlier carry, so several sysex events in a row add
                // up.
                carriedDelta = delta;
            }
            position += size_t(eventLength);
            continue; // meta and system-exclusive events keep the running status
        }

        uint8_t first;
        // A byte with bit 7 set becomes the running status; system statuses not caught above also
        // land here, with type 0xF.
        if (status & 0x80) {
            runningStatus = status;
            if (!readDataByte(first))
                return malformed("a channel event runs past the end of its track");
        } else {
            if (runningStatus < 0)
                return malformed("a data byte comes before any status byte");
            // Under running status, the byte just read is already the first data byte.
            first = status;
        }
        // For example, status 0x93 gives type 9 and channel 3.
        const int32_t type = runningStatus >> 4;
        const int32_t channel = runningStatus & 0x0F;
        uint8_t second = 0;
        if (ChannelEvent::hasSecondDataByte(type) && !readDataByte(second))
            return malformed("a channel event runs past the end of its track");

        // Type 0xB gets its own class; every other type becomes a plain ChannelEvent.
        if (type == 0xB)
            track->addEvent(std::make_unique<ChannelControllerEvent>(delta, channel, first, second));
        else
            track->addEvent(std::make_unique<ChannelEvent>(delta, type, channel, first, second));
        carriedDelta = 0;
    }
    return track;
}

bool Track::serialize(Bytes& out) const
{
    // Holds the last channel event written and is reset after any other event, so the output
    // repeats the status byte after a meta event even though parse keeps the run across one.
    const ChannelEvent* previous = nullptr;
    for (const auto& event : m_events) {
        if (event->kind() == Event::kChannel) {
            const auto* channelEvent = static_cast<const ChannelEvent*>(event.get());
            // System messages (0xF) break the run: other readers do not keep them as running status.
            const bool omitStatus = previous && previous->type() == channelEvent->type()
                && previous->channel() == channelEvent->channel() && channelEvent->type() != 0xF;
            // For two note-ons on channel 0 in a row, the second leaves out its 0x90.
            if (!channelEvent->serialize(out, omitStatus))
                return false;
            previous = channelEvent;
        } else {
            if (!event->serialize(out))
                return false;
            previous = nullptr;
        }
    }
    return true;
}

} // namespace MIDI
