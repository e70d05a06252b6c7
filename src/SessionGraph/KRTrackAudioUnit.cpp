/*
 * Implements the clock handling and frame arithmetic shared by track units. The constructor takes
 * the track's format, and setOutputStreamFormat keeps its rate, passing it on only to a clock this
 * unit drives itself. beginCycle and endCycle drive the clock only when this unit owns it;
 * beginCycle reports a seek by comparing the clock's seek generation with the last one it saw.
 * segmentFrames turns seconds into whole frames, SpanCache::fill works out spans once per
 * snapshot, and fadeGain gives linear fade gains.
 */
#include "KRTrackAudioUnit.h"

#include "KRSoundTrack.h"

#include <algorithm>

KRTrackAudioUnit::KRTrackAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : m_clock(std::make_shared<KRTransportClock>())
    , m_track(std::move(track))
{
    if (m_track)
        setOutputStreamFormat(m_track->format());
}

KRTrackAudioUnit::~KRTrackAudioUnit() = default;

void KRTrackAudioUnit::setClock(std::shared_ptr<KRTransportClock> clock)
{
    if (!clock)
        return;
    m_clock = std::move(clock);
    // A shared clock is driven by another unit. With the seen generation reset to 0, the next
    // cycle reports a seek if the shared clock has been sought.
    m_drivesClock = false;
    m_seenGeneration = 0;
}

void KRTrackAudioUnit::setOutputStreamFormat(const StreamDescription* format)
{
    VNAudioUnit::setOutputStreamFormat(format);
    const double rate = outputStreamFormat()->sampleRate;
    m_rate = rate > 0 ? rate : 44100.0;
    if (m_drivesClock)
        m_clock->setSampleRate(outputStreamFormat()->sampleRate);
}

bool KRTrackAudioUnit::beginCycle() noexcept
{
    if (m_drivesClock)
        m_clock->beginCycle();
    const uint64_t generation = m_clock->seekGeneration();
    const bool sought = generation != m_seenGeneration;
    m_seenGeneration = generation;
    return sought;
}

void KRTrackAudioUnit::endCycle(uint64_t frames) noexcept
{
    if (m_drivesClock)
        m_clock->endCycle(frames);
}

void KRTrackAudioUnit::segmentFrames(
    const KRSegmentSnapshot& segment, double rate, int64_t& start, int64_t& end) noexcept
{
    auto frame = [rate](double seconds) {
        // Clamping to a quarter of the int64 range keeps the conversion defined, even for infinite
        // times. For example, 1.5 s at 48000 Hz gives frame 72000.
        const double kFar = double(INT64_MAX / 4);
        const double whole = KRWholeFrames(seconds * rate);
        if (!(whole == whole))
            return int64_t(0); // not a number: an empty range
        return int64_t(std::clamp(whole, -kFar, kFar));
    };
    start = frame(segment.range.location);
    end = frame(segment.range.location + segment.range.duration);
}

void KRTrackAudioUnit::SpanCache::fill(const KRTrackSnapshot* track, double rate) noexcept
{
    of = track;
    count = 0;
    complete = true;
    if (!track)
        return;
    for (const KRSegmentSnapshot& segment : track->segments) {
        Span span;
        if (!spanOf(segment, rate, span))
            continue;
        // With more spans than fit, complete stays false, so forEachOwner works from the snapshot
        // itself.
        if (count == kMaxSegmentsPerPass) {
            complete = false;
            return;
        }
        spans[count++] = span;
    }
}

bool KRTrackAudioUnit::fadeGain(const KRSegmentSnapshot& segment, double position, float& gain) noexcept
{
    const double elapsed = position - segment.range.location;
    // Fade-in is tested first, so it wins where both fades overlap. For example, a 2 s fade-in at
    // 0.5 s elapsed gives a gain of 0.25.
    if (elapsed < segment.fadeInInterval && segment.fadeInInterval > 0) {
        gain = float(std::max(elapsed, 0.0) / segment.fadeInInterval);
        return true;
    }
    const double left = segment.range.location + segment.range.duration - position;
    if (left < segment.fadeOutInterval && segment.fadeOutInterval > 0) {
        gain = float(std::min(left, segment.fadeOutInterval) / segment.fadeOutInterval);
        return true;
    }
    return false;
}
