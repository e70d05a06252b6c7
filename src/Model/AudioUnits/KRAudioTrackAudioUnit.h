#pragma once

// Plays the audio segments of a mono or stereo track from their memory-mapped files.
//
// Each cycle it reads the track's published snapshot (never the segment objects), picks
// the first unmuted segment overlapping the cycle and copies its audio: zeros before a
// segment that starts inside the cycle, the source read from (time - start + phase)
// with silence before the source's first frame, the audio looped while the segment's
// range lasts longer than its audio, zeros after. Inside a fade it
// sends the gain message (min(fade, track volume)) before copying. A segment with no
// audio bytes is silence. While more than 64 KiB of a segment lie ahead of the read
// position, a helper thread reads the next pages in before the render thread gets there.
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
    void prefetch(const KRSegmentSnapshot& segment) noexcept;
    // Copies `frames` frames of `segment` into every output buffer from frame `offset`.
    void copySamples(const KRSegmentSnapshot& segment, AudioBufferList* ioData, uint64_t frames, uint64_t offset,
        double position) noexcept;

    // Render thread.
    Playing m_current;
    bool m_hasCurrent = false;
    int64_t m_readFrame = 0; // source frame read next; negative: silence before the source
    uint64_t m_expectedFrame = 0; // where the next cycle starts unless cycles were skipped
    int64_t m_nextPrefetch = 0; // read frame at which the helper is asked again
    bool m_prefetchedAhead = false; // the stretch ahead of the last step was asked for
    KRSegmentPrefetcher::Queue m_prefetch;
};
