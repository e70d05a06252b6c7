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
// reads the next pages in before the render thread gets there.
//
// Threads: see KRTrackAudioUnit. Render allocates nothing and takes no lock.

#include "KRSegmentPrefetcher.h"
#include "KRTrackAudioUnit.h"

class KRAudioTrackAudioUnit : public KRTrackAudioUnit {
public:
    explicit KRAudioTrackAudioUnit(std::shared_ptr<KRSoundTrack> track);

    // A player has no provider: logs and refuses.
    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    bool start() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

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
    // Copies timeline frames [from, to) of `segment`, starting at timeline frame
    // `segmentStart`, into the output buffers, `from - cycleStart` frames in; answers the
    // source frame read next.
    int64_t copySamples(const KRSegmentSnapshot& segment, int64_t segmentStart, AudioBufferList* ioData,
        int64_t cycleStart, int64_t from, int64_t to) noexcept;

    // Render thread: the segment the helper reads ahead for.
    Playing m_current;
    bool m_hasCurrent = false;
    int64_t m_readFrame = 0; // the source frame read last
    int64_t m_nextPrefetch = 0; // read frame at which the helper is asked again
    bool m_prefetchedAhead = false; // the stretch ahead of the last step was asked for
    KRSegmentPrefetcher::Queue m_prefetch;
};
