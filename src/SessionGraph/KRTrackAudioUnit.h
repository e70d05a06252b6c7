#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Base of the units bound to one track for their whole life: the players of audio and
// music tracks and the recorders. Each holds the graph's transport clock; the factory
// hands every unit of one graph the same clock, driven by the graph's root. A unit
// made on its own drives a clock of its own, so it can be rendered alone.
//
// Threads: construction, setClock and the life cycle on the control thread;
// currentPosition and setCurrentPosition from any thread (a seek is applied at the
// start of the next cycle); render on the render thread.

#include "KRSoundTrack.h"
#include "KRTransportClock.h"
#include "VNAudioUnit.h"

#include <algorithm>
#include <memory>

class KRTrackAudioUnit : public VNAudioUnit {
public:
    // initWithTrack: — the output format becomes the track's format.
    explicit KRTrackAudioUnit(std::shared_ptr<KRSoundTrack> track);
    ~KRTrackAudioUnit() override;

    const std::shared_ptr<KRSoundTrack>& track() const { return m_track; }

    // Seconds at the start of the next cycle.
    double currentPosition() const { return m_clock->currentPosition(); }
    virtual void setCurrentPosition(double seconds) { m_clock->seek(seconds); }

    // Control thread, while nothing renders: share a clock driven by another unit.
    virtual void setClock(std::shared_ptr<KRTransportClock> clock);
    const std::shared_ptr<KRTransportClock>& clock() const { return m_clock; }

    void setOutputStreamFormat(const StreamDescription* format) override;

    // The timeline frames [start, end) of a segment at `rate`: the whole frames of its
    // location and of its end. Segments that meet share the frame where they meet, the
    // later one owning it.
    static void segmentFrames(const KRSegmentSnapshot& segment, double rate, int64_t& start, int64_t& end) noexcept;
    // A segment and its timeline frames. No member initialisers: the pass below keeps
    // an array of them on the stack that is filled only as far as it is used.
    struct Span {
        const KRSegmentSnapshot* segment;
        int64_t start;
        int64_t end;
    };
    // Segments whose frames one pass over the timeline can hold; more are not played.
    static constexpr size_t kMaxSegmentsPerPass = 64;
    // Every frame of [from, to) belongs to at most one segment: the first unmuted one, in
    // the track's order, holding it. Calls visit(span, first, last) for consecutive pieces
    // [first, last) of [from, to) in order, with the owning segment's span, or a span
    // without segment for frames no segment holds. Render thread safe: no allocation.
    template <class Visit>
    static void forEachOwner(
        const KRTrackSnapshot& track, double rate, int64_t from, int64_t to, Visit&& visit) noexcept
    {
        Span spans[kMaxSegmentsPerPass];
        size_t count = 0;
        for (const KRSegmentSnapshot& segment : track.segments) {
            Span& span = spans[count];
            if (spanOf(segment, rate, span) && span.start < to && span.end > from && ++count == kMaxSegmentsPerPass)
                break;
        }
        walkOwners(spans, count, from, to, visit);
    }
    // The spans of a track snapshot's unmuted segments, in the track's order, worked out
    // once for a snapshot kept from cycle to cycle (SnapshotPublisher::HeldRead), so a
    // cycle does not work out every segment's frames again. Render thread.
    struct SpanCache {
        const KRTrackSnapshot* of = nullptr;
        size_t count = 0;
        bool complete = false; // every unmuted segment is in `spans`
        Span spans[kMaxSegmentsPerPass];
        void fill(const KRTrackSnapshot* track, double rate) noexcept;
    };
    // As above, from the spans of `cache` (filled for `track`).
    template <class Visit>
    static void forEachOwner(const SpanCache& cache, const KRTrackSnapshot& track, double rate, int64_t from,
        int64_t to, Visit&& visit) noexcept
    {
        if (cache.of != &track || !cache.complete) {
            forEachOwner(track, rate, from, to, visit);
            return;
        }
        Span spans[kMaxSegmentsPerPass];
        size_t count = 0;
        for (size_t i = 0; i < cache.count; ++i)
            if (cache.spans[i].start < to && cache.spans[i].end > from)
                spans[count++] = cache.spans[i];
        walkOwners(spans, count, from, to, visit);
    }
    // The fade gain of `segment` at `position`; false outside its fades.
    static bool fadeGain(const KRSegmentSnapshot& segment, double position, float& gain) noexcept;

private:
    // The span of an unmuted segment that holds frames; false for any other.
    static bool spanOf(const KRSegmentSnapshot& segment, double rate, Span& span) noexcept
    {
        if (segment.muted)
            return false;
        span.segment = &segment;
        segmentFrames(segment, rate, span.start, span.end);
        return span.start < span.end;
    }
    // The owner walk over `count` spans overlapping [from, to), in the track's order.
    template <class Visit>
    static void walkOwners(const Span* spans, size_t count, int64_t from, int64_t to, Visit& visit) noexcept
    {
        for (int64_t frame = from; frame < to;) {
            // The owner plays until its end or until a segment before it in the order begins.
            const Span* owner = nullptr;
            int64_t until = to;
            for (size_t i = 0; i < count && !owner; ++i) {
                if (spans[i].start <= frame && frame < spans[i].end) {
                    owner = &spans[i];
                    until = std::min(until, spans[i].end);
                } else if (spans[i].start > frame) {
                    until = std::min(until, spans[i].start);
                }
            }
            visit(owner ? *owner : Span {}, frame, until);
            frame = until;
        }
    }

protected:
    // Render thread, at the start of a cycle: drives a clock of its own and answers
    // whether a seek was applied since this unit's previous cycle.
    bool beginCycle() noexcept;
    void endCycle(uint64_t frames) noexcept;
    // Whether this unit drives its clock (it was made on its own), so that its cycles
    // must begin and end it.
    bool drivesClock() const noexcept { return m_drivesClock; }
    // The output format's rate (44.1 kHz when it has none), kept as the format is set:
    // read by every cycle of every track.
    double sampleRate() const noexcept { return m_rate; }

    std::shared_ptr<KRTransportClock> m_clock;

private:
    std::shared_ptr<KRSoundTrack> m_track;
    bool m_drivesClock = true;
    uint64_t m_seenGeneration = 0;
    double m_rate = 44100.0;
};
