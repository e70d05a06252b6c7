#pragma once

// Plays the audio segments of a mono or stereo track from their memory-mapped files.
//
// Every frame of the timeline belongs to at most one segment: the first unmuted one, in
// the track's order, whose frame range [start, end) holds it (start and end are the
// whole frames of the segment's location and end times the rate; see forEachOwner).
// So two segments that meet inside a cycle each play their own frames, and what a frame
// plays does not depend on where the device's cycles begin. A frame f of segment s plays
// source frame
// (f - start + phase frames): silence before the source's first frame, the audio looped
// while the range lasts longer than the audio. Frames of no segment are zeros (the
// silence flag when the whole cycle is). A segment with no audio bytes is silence. The
// read position is worked out from the frame each time, never carried from cycle to
// cycle, so a seek or cycles this unit was not pulled for need no repair.
//
// While more than 64 KiB of a segment lie ahead of the read position, a helper thread
// reads the next pages in before the render thread gets there. The segments' snapshot is
// kept from cycle to cycle and read again only when the track publishes another.
//
// As a mix source a player renders one channel of its signal as float straight into the
// mixer that plays it (the graph factory sets this up where nothing stands between
// them): the same frames, converted as the mixer converts them. One cycle's calls for
// several channels each play that cycle.
//
// Threads: see KRTrackAudioUnit. Render allocates nothing and takes no lock.

#include "KRSegmentPrefetcher.h"
#include "KRTrackAudioUnit.h"
#include "VNMixSource.h"
#include "VNSampleFormat.h"

class KRAudioTrackAudioUnit : public KRTrackAudioUnit, public VNMixSource {
public:
    explicit KRAudioTrackAudioUnit(std::shared_ptr<KRSoundTrack> track);

    // A player has no provider: logs and refuses.
    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    void setOutputStreamFormat(const StreamDescription* format) override;
    bool start() override;
    // Lets go of the segments it kept, so that edits made while stopped are freed.
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    bool renderFloat(unsigned channel, float* out, uint64_t frames) noexcept override;

private:
    struct Playing {
        const void* data = nullptr; // channel 0's bytes: the audio the position belongs to
        uint32_t bytes = 0;
        double location = 0;
        double duration = 0;
        double phase = 0;
        bool operator==(const Playing&) const = default;
    };
    // Asks the helper for the pages ahead of source frame `readFrame` of `segment`.
    void prefetch(const KRSegmentSnapshot& segment, int64_t readFrame) noexcept;
    // Plays this cycle's `frames` frames of `channels` channels: calls
    // emit(channel, frame in the cycle, source bytes or null for zeros, frames) for each
    // piece. False when the whole cycle is silence (nothing emitted).
    template <class Emit> bool play(uint64_t frames, uint32_t channels, Emit&& emit) noexcept;
    // Emits timeline frames [from, to) of `segment`, starting at timeline frame
    // `segmentStart`, `from - cycleStart` frames into the cycle; answers the source
    // frame read next.
    template <class Emit>
    int64_t copySamples(const KRSegmentSnapshot& segment, int64_t segmentStart, uint32_t channels,
        int64_t cycleStart, int64_t from, int64_t to, Emit& emit) noexcept;

    VNSampleKind m_kind = VNSampleKind::Unsupported;
    // Render thread: the segments, kept from cycle to cycle while nothing is published.
    SnapshotPublisher<KRTrackSnapshot>::HeldRead m_segments;
    SpanCache m_spans;

    // Render thread: the segment the helper reads ahead for.
    Playing m_current;
    bool m_hasCurrent = false;
    int64_t m_readFrame = 0; // the source frame read last
    int64_t m_nextPrefetch = 0; // read frame at which the helper is asked again
    bool m_prefetchedAhead = false; // the stretch ahead of the last step was asked for
    KRSegmentPrefetcher::Queue m_prefetch;
};
