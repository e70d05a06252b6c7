#include "KRTrackSegment.h"

#include "KRSoundSession.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMaxSeconds = KRSoundSession::kMaxTimelineSeconds;

// `value` within [low, high]; what is not a number counts as 0.
double within(double value, double low, double high) { return std::clamp(std::isnan(value) ? 0.0 : value, low, high); }

} // namespace

KRTrackSegment::~KRTrackSegment() = default;

VNTimeRange KRTrackSegment::withinTimeline(VNTimeRange range)
{
    const double duration = within(range.duration, 0, kMaxSeconds);
    double location = within(range.location, -kMaxSeconds, kMaxSeconds - duration);
    // The end is checked as a sum, which may round one step past the limit.
    while (location + duration > kMaxSeconds)
        location = std::nextafter(location, -kMaxSeconds);
    return { location, duration };
}

void KRTrackSegment::setRange(VNTimeRange range)
{
    m_range = withinTimeline(range);
    notifyObservers();
}

void KRTrackSegment::setPhase(double phase)
{
    m_phase = within(phase, -kMaxSeconds, kMaxSeconds);
    notifyObservers();
}

void KRTrackSegment::setFadeInInterval(double seconds)
{
    m_fadeInInterval = within(seconds, 0, kMaxSeconds);
    notifyObservers();
}

void KRTrackSegment::setFadeOutInterval(double seconds)
{
    m_fadeOutInterval = within(seconds, 0, kMaxSeconds);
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

void KRTrackSegment::notifyNotesObservers() const
{
    const auto observers = m_observers;
    for (KRTrackSegmentObserver* observer : observers)
        observer->segmentNotesDidChange(*this);
}
