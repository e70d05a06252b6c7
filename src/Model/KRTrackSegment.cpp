#include "KRTrackSegment.h"

#include <algorithm>

KRTrackSegment::~KRTrackSegment() = default;

void KRTrackSegment::setRange(VNTimeRange range)
{
    m_range = range;
    notifyObservers();
}

void KRTrackSegment::setPhase(double phase)
{
    m_phase = phase;
    notifyObservers();
}

void KRTrackSegment::setFadeInInterval(double seconds)
{
    m_fadeInInterval = seconds;
    notifyObservers();
}

void KRTrackSegment::setFadeOutInterval(double seconds)
{
    m_fadeOutInterval = seconds;
    notifyObservers();
}

void KRTrackSegment::setMuted(bool muted)
{
    m_muted = muted;
    notifyObservers();
}

void KRTrackSegment::addObserver(KRTrackSegmentObserver* observer)
{
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void KRTrackSegment::removeObserver(KRTrackSegmentObserver* observer) { std::erase(m_observers, observer); }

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
