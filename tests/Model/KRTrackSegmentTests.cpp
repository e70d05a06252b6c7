/*
 * Checks the segment base class through a minimal subclass. It covers which setters notify
 * observers, what a copy keeps, and how places, lengths, phase and fades are clamped to the
 * timeline a session holds. PlainSegment supplies only copy, built on copyTimingFrom, and
 * CountingObserver counts segmentDidChange calls.
 */
#include "KRTrackSegment.h"

#include "KRSoundSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

class PlainSegment : public KRTrackSegment {
public:
    // Makes a new segment and copies only the timing fields into it; the copy test relies on
    // exactly that.
    std::shared_ptr<KRTrackSegment> copy() const override
    {
        auto other = std::make_shared<PlainSegment>();
        other->copyTimingFrom(*this);
        return other;
    }
};

struct CountingObserver : KRTrackSegmentObserver {
    int changes = 0;
    void segmentDidChange(const KRTrackSegment&) override { ++changes; }
};

} // namespace

TEST(KRTrackSegment, EveryAudibleChangeTellsEachObserverOnce)
{
    PlainSegment segment;
    CountingObserver first, second;
    segment.addObserver(&first);
    segment.addObserver(&second);
    // Adding the same observer a second time must not make it hear each change twice.
    segment.addObserver(&first); // already there

    segment.setRange({ 1, 2 });
    segment.setPhase(0.5);
    segment.setFadeInInterval(0.1);
    segment.setFadeOutInterval(0.2);
    segment.setMuted(true);
    segment.setRect({ 1, 2, 3, 4 }); // editor bookkeeping: not heard
    // Five audible setters were called, so each observer got five notices; setRect sent none.
    EXPECT_EQ(first.changes, 5);
    EXPECT_EQ(second.changes, 5);

    segment.removeObserver(&first);
    segment.setMuted(false);
    // The removed observer stops counting, while the remaining one gets the sixth notice.
    EXPECT_EQ(first.changes, 5);
    EXPECT_EQ(second.changes, 6);
}

TEST(KRTrackSegment, CopyKeepsTimingButNotObserversOrRect)
{
    PlainSegment segment;
    CountingObserver observer;
    segment.addObserver(&observer);
    segment.setRange({ 3, 4 });
    segment.setPhase(1.25);
    segment.setFadeInInterval(0.5);
    segment.setFadeOutInterval(0.75);
    segment.setMuted(true);
    segment.setRect({ 1, 1, 1, 1 });

    auto copy = segment.copy();
    EXPECT_EQ(copy->range(), (VNTimeRange { 3, 4 }));
    EXPECT_EQ(copy->phase(), 1.25);
    EXPECT_EQ(copy->fadeInInterval(), 0.5);
    EXPECT_EQ(copy->fadeOutInterval(), 0.75);
    EXPECT_TRUE(copy->muted());
    // The copy's rect is the default. Changing the copy notifies nothing, because observers are
    // not copied.
    EXPECT_EQ(copy->rect(), KRSegmentRect {});
    const int before = observer.changes;
    copy->setMuted(false);
    EXPECT_EQ(observer.changes, before);
}

// Whatever places a segment keeps it within the timeline a session file holds (a day
// either side of 0), so the session it is saved in opens again.
TEST(KRTrackSegment, PlacesAndLengthsStayWithinTheTimelineASessionHolds)
{
    constexpr double kDay = KRSoundSession::kMaxTimelineSeconds;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        VNTimeRange given;
        VNTimeRange kept;
    };
    // {kDay - 2, 4} would end at kDay + 2, so its place moves back to kDay - 4 and the length of 4
    // is kept. A negative length becomes 0, an infinite place is treated as past the end, and NaN
    // becomes 0.
    const Case cases[] = {
        { { 10, 5 }, { 10, 5 } },
        { { 0, 100000 }, { 0, kDay } }, // too long: cut at the end
        { { kDay - 2, 4 }, { kDay - 4, 4 } }, // moved past the end: stops at it
        { { 2 * kDay, 4 }, { kDay - 4, 4 } },
        { { -2 * kDay, 4 }, { -kDay, 4 } },
        { { 3, -1 }, { 3, 0 } },
        { { inf, 1 }, { kDay - 1, 1 } },
        { { nan, nan }, { 0, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given.location << " + " << c.given.duration);
        PlainSegment segment;
        segment.setRange(c.given);
        EXPECT_EQ(segment.range(), c.kept);
        // Every kept range ends at or before kDay.
        EXPECT_LE(segment.range().location + segment.range().duration, kDay);
    }
    PlainSegment segment;
    segment.setPhase(-1e300);
    segment.setFadeInInterval(-1);
    segment.setFadeOutInterval(1e300);
    // The phase is clamped to -kDay, the fade-in to 0 and the fade-out to kDay.
    EXPECT_EQ(segment.phase(), -kDay);
    EXPECT_EQ(segment.fadeInInterval(), 0);
    EXPECT_EQ(segment.fadeOutInterval(), kDay);
}
