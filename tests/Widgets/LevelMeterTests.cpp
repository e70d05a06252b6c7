/*
 * Checks a volume level indicator that is driven by display frames on a fake run-loop clock. Each
 * frame, the indicator asks its data source for a value and draws it as a bar growing from its
 * bottom edge. It stops asking when the model state, a class-wide switch or its own visibility
 * says so. The fixture installs a model-state provider that reads the test's `model` field, so a
 * case changes playback just by assigning that field. TearDown clears the provider and turns
 * updating back on, because both are class-wide and would otherwise carry into later tests.
 */
#include "WidgetTestSupport.h"

#include "KRMeterTable.h"
#include "MainRunLoop.h"
#include "VNDisplayLink.h"
#include "VNVolumeLevelIndicator.h"
#include "VNVolumeLevelIndicatorDataSource.h"

#include <QScrollArea>

namespace {

// One display frame of the main run loop, on its fake clock.
void nextFrame() { MainRunLoop::main().advance(DisplayLink::kFrameDuration); }

// Answers the amplitude of a level in decibels through the shared meter table, as
// the screens' sources do with the master meter's readings.
struct DecibelSource : VNVolumeLevelIndicatorDataSource {
    float decibels = -6;
    int asked = 0;
    // Counts each poll so the polling test can show that no frame asked for a value while updating
    // should be off.
    float currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator*) override
    {
        ++asked;
        return KRMeterTable::sharedTable().amplitudeForDecibels(decibels);
    }
};

class LevelMeterTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        // The run loop is one shared object, so it is reset before the fake clock is switched on;
        // `nextFrame` then advances only this test's timers and links.
        MainRunLoop::main().resetForTesting();
        MainRunLoop::main().useFakeClock();
        // The lambda captures `this`, so later assignments to `model` take effect at the next
        // frame without installing the provider again.
        VNVolumeLevelIndicator::setModelStateProvider([this] { return model; });
        window.resize(200, 200);
        meter = new VNVolumeLevelIndicator(&window);
        // A meter 100 high makes the bar's height in pixels equal to the amplitude times 100,
        // which the mapping test relies on.
        meter->setGeometry(10, 10, 20, 100);
        meter->setDataSource(&source);
        window.show();
        // Started last, once the source, the size and a shown window are in place, so the first
        // frame has everything it reads.
        meter->startUpdating();
    }
    void TearDown() override
    {
        // The provider and the updating switch belong to the indicator class, not to this meter,
        // so both are put back here.
        VNVolumeLevelIndicator::setModelStateProvider({});
        VNVolumeLevelIndicator::enableUpdating();
        delete meter;
        MainRunLoop::main().resetForTesting();
        WidgetTest::TearDown();
    }
    // Starts in the state the polling test restores before each case, the one in which the meter
    // polls; each case moves one field away from it.
    VNVolumeLevelIndicator::ModelState model { true, false, true };
    DecibelSource source;
    QWidget window;
    VNVolumeLevelIndicator* meter = nullptr;
};

TEST_F(LevelMeterTest, MapsDecibelsThroughTheMeterTableIntoTheBar)
{
    struct Case {
        float decibels;
        double amplitude;
    };
    const Case cases[]
        = { { -0.1f, 1.0 }, { -6, 0.7155 }, { -20, 0.3188 }, { -40, 0.1001 }, { -80, 0.0 }, { -90, 0.0 }, { 3, 1.0 } };
    for (const auto& c : cases) {
        source.decibels = c.decibels;
        // One frame makes the meter poll the source once and show the new value.
        nextFrame();
        EXPECT_NEAR(meter->value(), c.amplitude, 5e-4) << c.decibels;
        const int barHeight = int(std::lround(c.amplitude * 100));
        // A tolerance of one pixel lets the bar's own rounding differ from the lround used here.
        EXPECT_NEAR(meter->barView()->height(), barHeight, 1) << c.decibels;
        EXPECT_EQ(meter->barView()->geometry().bottom(), 99) << "the bar grows from the bottom";
    }
    // Sets the value directly, without the source: 0.25 of a 100-high meter is a 25-pixel bar
    // whose top is at 100 - 25 = 75.
    meter->setValue(0.25, true);
    EXPECT_EQ(meter->barView()->geometry(), QRect(0, 75, 20, 25));
}

TEST_F(LevelMeterTest, PollsOnlyWhileTheModelPlaysAndTheMeterCanBeSeen)
{
    // Set by hand before the cases; every case must leave it untouched, which shows no frame
    // replaced it.
    meter->setValue(0.4);
    struct Case {
        const char* what;
        std::function<void()> set;
    };
    const Case cases[] = {
        { "stopped", [this] { model.playing = false; } },
        { "saving", [this] { model.isSavingSession = true; } },
        { "no session", [this] { model.hasCurrentSession = false; } },
        { "disabled", [] { VNVolumeLevelIndicator::disableUpdating(); } },
        { "hidden", [this] { meter->hide(); } },
        { "scrolled out", [this] { meter->move(500, 10); } },
    };
    for (const auto& c : cases) {
        // Restores the polling state before each case, so only the one condition the case sets can
        // stop the polling.
        model = { true, false, true };
        VNVolumeLevelIndicator::enableUpdating();
        meter->show();
        // Moving to x 500 in a 200-wide window puts the meter out of view; this move undoes that
        // from the previous case.
        meter->move(10, 10);
        c.set();
        nextFrame();
        // `asked` is never reset, so zero here means no frame in any case so far has polled.
        EXPECT_EQ(source.asked, 0) << c.what;
        EXPECT_DOUBLE_EQ(meter->value(), 0.4) << c.what;
    }
}

TEST_F(LevelMeterTest, StartingTwiceMakesOneLinkAndOnePairOfViews)
{
    // Counted relative to the start, because links made elsewhere may still be live.
    const int links = VNDisplayLink::liveLinks();
    const int children = meter->children().size();
    // A second start must add neither a link nor a second bar view.
    meter->startUpdating();
    EXPECT_EQ(VNDisplayLink::liveLinks(), links);
    EXPECT_EQ(meter->children().size(), children);
    meter->stopUpdating();
    // Stopping releases the one link made by the fixture's start and removes the bar view.
    EXPECT_EQ(VNDisplayLink::liveLinks(), links - 1);
    EXPECT_EQ(meter->barView(), nullptr);
}

TEST_F(LevelMeterTest, ASourceOutOfRangeKeepsTheBarOnTheMeter)
{
    // NaN is expected to show an empty bar, and 7.0 a full bar covering the whole 20 by 100 meter.
    meter->setValue(std::nan(""), true);
    EXPECT_EQ(meter->barView()->height(), 0);
    meter->setValue(7.0, true);
    EXPECT_EQ(meter->barView()->geometry(), QRect(0, 0, 20, 100));
}

} // namespace
