#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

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
// On a device's real-time thread (RealTimeThread) the samples of read-only files come
// from a read cache (KRSegmentReadCache) that a helper thread fills ahead of the
// position with plain reads of the files; the thread never reads such a file itself:
// what the cache does not hold yet plays as silence, and is counted (whoever starts the
// player or moves its position waits for the cache first: readAheadOfSeek, then the
// cache's jumpReadAhead). Elsewhere (offline renders, the free-running null device) and
// for writable files, while more than 64 KiB of a segment lie ahead of the read
// position, the helper maps the next pages in before the render thread gets there. A
// player of an offline render (playOffline) reads the samples of read-only files
// itself, with plain reads of each cycle's bytes, and asks the helper for nothing.
// There every frame is the file's. The segments' snapshot is kept from cycle to cycle
// and read again only when the track publishes another.
//
// As a mix source a player renders one channel of its signal as float straight into the
// mixer that plays it (the graph factory sets this up where nothing stands between
// them): the same frames, converted as the mixer converts them. One cycle's calls for
// several channels each play that cycle. A cycle that only goes on where the last one
// left off (inside one segment's source, nothing published, no seek, no read cache to
// play from, no request due to the helper) hands the mixer its samples as they lie in
// the segment's memory instead (steadySamples).
//
// Corrupt samples (VNSampleRule: NaN, infinities, numbers beyond +120 dBFS, in files a
// session's open found them in) play as silence: the segment's snapshot says so, and the cycles that play it, and only
// those, put silence in their place as they emit them; such a segment is never handed over as it lies.
//
// Threads: see KRTrackAudioUnit. Render allocates nothing and takes no lock.

#include "KRSegmentPrefetcher.h"
#include "KRSegmentReadCache.h"
#include "KRTrackAudioUnit.h"
#include "VNMixSource.h"
#include "VNSampleFormat.h"

#include <memory>
#include <vector>

class KRAudioTrackAudioUnit : public KRTrackAudioUnit, public VNMixSource {
public:
    explicit KRAudioTrackAudioUnit(std::shared_ptr<KRSoundTrack> track);

    // A player has no provider: logs and refuses.
    bool attach(const std::shared_ptr<VNAudioUnit>& unit) override;
    void setOutputStreamFormat(const StreamDescription* format) override;
    void setClock(std::shared_ptr<KRTransportClock> clock) override;
    // The read cache lives while the unit is initialised.
    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    // Lets go of the segments it kept, so that edits made while stopped are freed.
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    bool renderFloat(unsigned channel, float* out, uint64_t frames) noexcept override;
    // The bytes channel `channel` plays this cycle, straight from the segment's memory,
    // when the cycle lies inside the run the last cycles played and nothing else is to
    // be done in it: no snapshot published, no seek, no read cache to play from, no
    // request due to the helper. Null otherwise (the cycle is played in full).
    const void* steadySamples(unsigned channel, uint64_t frames, VNSampleKind& kind) const noexcept override;

    // Any thread: the position jumps to `seconds` at the start of a cycle to come (a
    // seek of the clock, or the start); the helper reads ahead of there meanwhile.
    void readAheadOfSeek(double seconds) noexcept;
    // Control thread, before the graph starts: plays the track's segments as they are
    // now, whatever is published after (an offline render renders the session as it was
    // when it began).
    void keepSegmentsAsTheyAre();
    // Control thread, before the unit is initialised: it plays for an offline render, on
    // a thread that may wait for the disk. It reads each cycle's samples of read-only
    // files with a plain read. Mapping pages in is dear on a virtual machine, where each
    // page-table entry set traps: it took a third of a render's time, the graphs of a
    // render on several threads queued behind the one helper thread, and each letting
    // go of pages behind made every processor flush its address translations. It keeps
    // no read cache (that serves a device's real-time thread alone).
    void playOffline();
    // The read cache a device's thread plays from (its misses counted there: frames
    // played as silence); null while the unit is not initialised. Control thread.
    const KRSegmentReadCache* readCache() const { return m_cache.get(); }

    // The frames of audio `segment` holds in `channels` channels of `bytesPerFrame`
    // bytes each: the shortest channel's.
    static int64_t sourceFrames(const KRSegmentSnapshot& segment, uint32_t channels, uint32_t bytesPerFrame) noexcept;
    // Walks timeline frames [from, to) of a segment whose frames begin at timeline
    // frame `segmentStart`, as a player reads them: silence(frame, count) for frames
    // before the source's first (or of a source without frames), play(frame, count, at)
    // for `count` frames from timeline `frame` that play source frames [at, at + count).
    // Past the source's end the source loops. Answers the source frame after `to`.
    template <class Silence, class Play>
    static int64_t forEachSourceRun(int64_t length, int64_t phaseFrames, int64_t segmentStart, int64_t from, int64_t to,
        Silence&& silence, Play&& play) noexcept
    {
        int64_t source = from - segmentStart + phaseFrames;
        for (int64_t frame = from; frame < to;) {
            if (source < 0) {
                const int64_t count = std::min(to - frame, -source);
                silence(frame, count);
                frame += count;
                source += count;
                continue;
            }
            if (length == 0) {
                silence(frame, to - frame);
                source += to - frame;
                break;
            }
            const int64_t at = source % length;
            const int64_t count = std::min(to - frame, length - at);
            play(frame, count, at);
            frame += count;
            source = at + count;
        }
        return source;
    }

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
    // Plays this cycle's `frames` frames of channels [first, channels): calls
    // emit(channel, frame in the cycle, source bytes or null for zeros, frames) for each
    // piece. False when the whole cycle is silence (nothing emitted).
    template <class Emit> bool play(uint64_t frames, uint32_t first, uint32_t channels, Emit&& emit) noexcept;
    // Emits timeline frames [from, to) of `segment`, starting at timeline frame
    // `segmentStart`, `from - cycleStart` frames into the cycle; answers the source
    // frame read next.
    template <class Emit>
    int64_t copySamples(const KRSegmentSnapshot& segment, int64_t segmentStart, uint32_t first, uint32_t channels,
        int64_t cycleStart, int64_t from, int64_t to, Emit& emit) noexcept;
    // Emits `count` frames of channel `channel` of `segment` from `source` in its
    // mapping, `at` frames into the cycle: from the read cache's blocks while it holds
    // them, the rest in place.
    template <class Emit>
    void emitStreamed(const KRSegmentSnapshot& segment, uint32_t channel, const uint8_t* source, uint64_t at,
        uint64_t count, Emit& emit) noexcept;
    // Offline: `frames` frames of channel `channel` of `segment` from `source` in its
    // mapping, read into the channel's scratch when a read-only file holds them (else,
    // or should the read fail, `source` itself). Valid until the channel's next read.
    const uint8_t* readOffline(
        const KRSegmentSnapshot& segment, uint32_t channel, const uint8_t* source, uint64_t frames) const noexcept;

    // Frames a cycle goes on playing where the last one played: one segment's source
    // straight on, neither ending, looping, nor giving way to another segment.
    struct Run {
        const KRTrackSnapshot* of = nullptr; // none while null
        const KRSegmentSnapshot* segment = nullptr;
        int64_t from = 0, to = 0; // timeline frames [from, to)
        int64_t source = 0; // the source frame timeline frame `from` plays
        uint64_t generation = 0; // the clock's seek generation when it was found
        // Per channel of the source (null past its channels), the bytes timeline frame
        // `from` plays.
        const uint8_t* samples[2] = { nullptr, nullptr };
        // Whether the run, found in `snapshot` under seek `generation`, holds timeline
        // frames [first, end).
        bool holds(const KRTrackSnapshot* snapshot, uint64_t seekGeneration, int64_t first, int64_t end) const noexcept
        {
            return of && of == snapshot && generation == seekGeneration && from <= first && end <= to;
        }
        // Channel `channel`'s bytes at timeline frame `frame`, inside the run; null past
        // the source's channels.
        const uint8_t* samplesAt(uint32_t channel, int64_t frame, uint32_t bytesPerFrame) const noexcept
        {
            return samples[channel] ? samples[channel] + uint64_t(frame - from) * bytesPerFrame : nullptr;
        }
    };

    // After a cycle that played [cycleStart, cycleEnd) of `owner` alone as one run of its
    // source from `sourceFrame`: the frames that run goes on for. Its source's length
    // counts `channels` channels, as copySamples's does.
    void keepRun(Run& run, const Span& owner, int64_t cycleStart, int64_t cycleEnd, int64_t sourceFrame,
        uint32_t channels) noexcept;

    // First, right after the mix source's base, what a steady cycle reads (the mixer
    // fetches those lines ahead of the input's turn): its checks need no other line of
    // the unit.
    VNSampleKind m_kind = VNSampleKind::Unsupported;
    uint32_t m_bytesPerFrame = 1;
    // Render thread: the segment whose samples are emitted holds corrupt samples, which
    // its emitters silence (KRSegmentSnapshot::silencesCorrupt).
    bool m_silencing = false;
    // The graph's clock when it is shared (null while this unit drives its own).
    const KRTransportClock* m_sharedClock = nullptr;
    // Made in initialize, on the control thread.
    std::unique_ptr<KRSegmentReadCache> m_cache;
    int64_t m_nextPrefetch = 0; // read frame at which the helper is asked again
    // Render thread: the segments, kept from cycle to cycle while nothing is published.
    SnapshotPublisher<KRTrackSnapshot>::HeldRead m_segments;
    bool m_keepsSegments = false;
    bool m_offline = false;
    // Render thread: the run the last cycle played, per count of channels asked for (a
    // source's length is its shortest channel's among them): a cycle inside it plays
    // without walking the segments.
    Run m_runs[2];

    // Render thread: the segment the helper reads ahead for.
    Playing m_current;
    bool m_hasCurrent = false;
    int64_t m_readFrame = 0; // the source frame read last
    bool m_prefetchedAhead = false; // the stretch ahead of the last step was asked for
    bool m_prefetchPaced = false; // the helper was told by when the last request is wanted
    KRSegmentPrefetcher::Queue m_prefetch;
    // Render thread, for the cycle under way: it runs on a device's real-time thread,
    // and played some audio as silence that the cache did not hold.
    bool m_streaming = false;
    bool m_missedThisCycle = false;
    // Render thread: the clock's seek generation the cache was last told of reaching.
    static constexpr uint64_t kNoSeekSeen = UINT64_MAX;
    uint64_t m_seekSeen = kNoSeekSeen;
    // Offline: each channel's bytes of the cycle, read from its file (a stereo track's two
    // channels may be mixed on two threads at once).
    mutable std::vector<uint8_t> m_readScratch[2];
    // Last: cycles that only check what they hold reach the fields above, not past it.
    SpanCache m_spans;
};
