#include "KRTrackSegment.h"

#include <gtest/gtest.h>

namespace {

class PlainSegment : public KRTrackSegment {
public:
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
    segment.addObserver(&first); // already there

    segment.setRange({ 1, 2 });
    segment.setPhase(0.5);
    segment.setFadeInInterval(0.1);
    segment.setFadeOutInterval(0.2);
    segment.setMuted(true);
    segment.setRect({ 1, 2, 3, 4 }); // editor bookkeeping: not heard
    EXPECT_EQ(first.changes, 5);
    EXPECT_EQ(second.changes, 5);

    segment.removeObserver(&first);
    segment.setMuted(false);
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
    EXPECT_EQ(copy->rect(), KRSegmentRect {});
    const int before = observer.changes;
    copy->setMuted(false);
    EXPECT_EQ(observer.changes, before);
}
