/*
 * Keeps a segment's timing values inside the limits KRStoredValues sets for a session file and
 * tells the segment's observers after each setter, so the tracks holding the segment can republish
 * what they play. Every setter clamps its value through nearest before storing it. copyTimingFrom
 * copies the values without notifying, which leaves the caller to decide when observers hear of
 * the change.
 */
#include "KRTrackSegment.h"

#include "KRStoredValues.h"

#include <algorithm>
#include <cmath>

KRTrackSegment::~KRTrackSegment() = default;

VNTimeRange KRTrackSegment::withinTimeline(VNTimeRange range)
{
    using namespace KRStoredValues;
    const double duration = kSegmentDuration.nearest(range.duration);
    double location = kSegmentLocation.nearest(range.location);
    // Pulling the start back by the duration makes the end land on the limit in exact arithmetic;
    // the loop below then steps the start down one representable value at a time until the rounded
    // sum agrees.
    location = std::min(location, kSegmentEnd.high - duration);
    // The end is checked as a sum, which may round one step past the limit.
    while (!kSegmentEnd.holds(location + duration))
        location = std::nextafter(location, kSegmentLocation.low);
    return { location, duration };
}

void KRTrackSegment::setRange(VNTimeRange range)
{
    m_range = withinTimeline(range);
    notifyObservers();
}

void KRTrackSegment::setPhase(double phase)
{
    m_phase = KRStoredValues::kPhase.nearest(phase);
    notifyObservers();
}

void KRTrackSegment::setFadeInInterval(double seconds)
{
    m_fadeInInterval = KRStoredValues::kFadeIn.nearest(seconds);
    notifyObservers();
}

void KRTrackSegment::setFadeOutInterval(double seconds)
{
    m_fadeOutInterval = KRStoredValues::kFadeOut.nearest(seconds);
    notifyObservers();
}

void KRTrackSegment::setMuted(bool muted)
{
    m_muted = muted;
    notifyObservers();
}

void KRTrackSegment::addObserver(KRTrackSegmentObserver* observer)
{
    // Null and duplicate observers are ignored, so a single removeObserver always detaches an
    // observer fully.
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void KRTrackSegment::removeObserver(KRTrackSegmentObserver* observer) { std::erase(m_observers, observer); }

// The rect and the observer list are left alone, and no observer is told of the copied values.
void KRTrackSegment::copyTimingFrom(const KRTrackSegment& other)
{
    m_range = other.m_range;
    m_phase = other.m_phase;
    m_fadeInInterval = other.m_fadeInInterval;
    m_fadeOutInterval = other.m_fadeOutInterval;
    m_muted = other.m_muted;
}

void KRTrackSegment::notifyObservers() const
{
    // An observer may remove itself while being told; walk a copy.
    const auto observers = m_observers;
    for (KRTrackSegmentObserver* observer : observers)
        observer->segmentDidChange(*this);
}

void KRTrackSegment::notifyNotesObservers() const
{
    const auto observers = m_observers;
    for (KRTrackSegmentObserver* observer : observers)
        observer->segmentNotesDidChange(*this);
}
