/*
 * Tests the metronome screen on the shared test model: the tempo limits of 10 to 600, the tempo
 * field's keystroke filter, press-and-hold repeats, tap tempo, the on/off switch, and the keys and
 * closing behavior of the screen shown in a popover. The Delegate counts taps and keeps every
 * reported tempo, so tests can check how often the delegate was told. Timing tests drive the
 * inherited `loop` with advance() or drain() instead of waiting. Two plain tests check
 * MetronomeBarView's sweep arithmetic and its stop behavior.
 */
#include "InstrumentTestSupport.h"

#include "MetronomeBarView.h"
#include "MetronomeViewController.h"
#include "VNPopoverController.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <vector>

namespace {

// Counts metronomeDidTap calls, which come from the metronome button, the M key and play(), and
// keeps every tempo reported.
struct Delegate : MetronomeViewControllerDelegate {
    std::vector<double> tempos;
    int taps = 0;
    void metronomeDidTap(MetronomeViewController*) override { ++taps; }
    void metronomeDidChangeTempo(MetronomeViewController*, double tempo) override { tempos.push_back(tempo); }
};

class MetronomeTest : public InstrumentTest {
protected:
    void SetUp() override
    {
        InstrumentTest::SetUp();
        screen = std::make_unique<MetronomeViewController>(*model);
        screen->setDelegate(&delegate);
        screen->view()->resize(360, 230);
    }
    void TearDown() override
    {
        screen.reset();
        InstrumentTest::TearDown();
    }
    QString field() const { return screen->txtFieldBpm()->text(); }
    void type(const QString& keys)
    {
        // Clearing first makes each case start from an empty field; keyClicks goes through the
        // field's filter, unlike setText.
        screen->txtFieldBpm()->clear();
        QTest::keyClicks(screen->txtFieldBpm(), keys);
    }

    Delegate delegate;
    // Reset in TearDown before the base fixture, so the screen goes before the model it uses.
    std::unique_ptr<MetronomeViewController> screen;
};

} // namespace

TEST_F(MetronomeTest, StepsAndEntriesStayBetweenTenAndSixHundred)
{
    struct Case {
        double start;
        const char* action; // "plus", "minus" or the text entered with Return
        double tempo;
        const char* shown;
    };
    // Each case starts at `start`, applies `action`, and expects the tempo and the field text. A
    // step adds 1 without rounding (119.5 becomes 120.5); entries are clamped (700 becomes 600;
    // empty and 5 become 10); the field always shows three decimals.
    const Case cases[] = {
        { 600, "plus", 600, "600.000" },
        { 10, "minus", 10, "10.000" },
        { 119.5, "plus", 120.5, "120.500" },
        { 120, "700", 600, "600.000" },
        { 120, "", 10, "10.000" },
        { 120, "5", 10, "10.000" },
        { 120, "99.25", 99.25, "99.250" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " from " + std::to_string(c.start));
        model->setTempo(c.start);
        delegate.tempos.clear();
        const std::string action = c.action;
        if (action == "plus" || action == "minus") {
            action == "plus" ? screen->plus() : screen->minus();
            // Ends the repeat that plus() and minus() begin, so each step case changes the tempo
            // once.
            screen->stopIncrementing();
        } else {
            // setText skips the keystroke filter, so "700" reaches the field whole and Return
            // commits it.
            screen->txtFieldBpm()->setText(QString::fromStdString(action));
            QTest::keyClick(screen->txtFieldBpm(), Qt::Key_Return);
        }
        EXPECT_DOUBLE_EQ(model->tempo(), c.tempo);
        EXPECT_EQ(field(), c.shown);
        // The delegate is told exactly once, even when clamping leaves 600 or 10 unchanged.
        ASSERT_EQ(delegate.tempos.size(), 1u);
        EXPECT_DOUBLE_EQ(delegate.tempos[0], c.tempo);
    }
}

TEST_F(MetronomeTest, TheTempoFieldTakesOnlyATempo)
{
    struct Case {
        const char* typed;
        const char* result;
    };
    // The filter accepts at most three integer digits and three decimals. "1205678" becomes 120.5,
    // then 120.56 and 120.567, and the final 8 is refused as a fourth decimal.
    const Case cases[] = {
        { "1205", "120.5" }, // a fourth integer digit becomes the first decimal
        { "120.5.", "120.5" }, // a second dot
        { "12.3456", "12.345" }, // a fourth decimal
        { ".5", "5" }, // a dot into an empty field
        { "9a8b", "98" }, // letters
        { "1205678", "120.567" },
        { "60", "60" },
        { "1.5", "1.5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        type(c.typed);
        EXPECT_EQ(field(), c.result);
    }
    // Pasting goes through the same filter.
    type("1");
    QApplication::clipboard()->setText("2x");
    QTest::keyClick(screen->txtFieldBpm(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field(), "1");
    QApplication::clipboard()->setText("20");
    QTest::keyClick(screen->txtFieldBpm(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field(), "120");
}

TEST_F(MetronomeTest, HoldingPlusRepeatsButTellsTheDelegateOnce)
{
    model->setTempo(120);
    // A press steps at once, from 120 to 121.
    QTest::mousePress(screen->plusButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(model->tempo(), 121);
    // 0.15 s of holding brings one repeat, and 0.30 s more brings two.
    loop.advance(0.15);
    EXPECT_DOUBLE_EQ(model->tempo(), 122);
    loop.advance(0.30);
    EXPECT_DOUBLE_EQ(model->tempo(), 124);
    QTest::mouseRelease(screen->plusButton(), Qt::LeftButton);
    EXPECT_FALSE(screen->isRepeating());
    loop.advance(1.0);
    EXPECT_DOUBLE_EQ(model->tempo(), 124);
    // Only the first step, 121, is reported, although the repeats went on to 124.
    EXPECT_EQ(delegate.tempos, std::vector<double>({ 121 }));
    EXPECT_EQ(field(), "124.000");

    // Held at the top, the repeats stay at 600.
    model->setTempo(599);
    QTest::mousePress(screen->minusButton(), Qt::LeftButton);
    QTest::mouseRelease(screen->minusButton(), Qt::LeftButton);
    QTest::mousePress(screen->plusButton(), Qt::LeftButton);
    loop.advance(0.6);
    QTest::mouseRelease(screen->plusButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(model->tempo(), 600);
}

TEST_F(MetronomeTest, TapsOfOneBarSetTheTempo)
{
    struct Case {
        int beatsPerBar;
        std::vector<double> gaps; // seconds before each tap after the first
        double tempo; // 0: no tempo set
    };
    // A series needs as many taps as the bar has beats, but at least two, and the tempo is 60 over
    // the average gap (0.4 s gives 150). A 6 s pause restarts the series, while 5.9 s still
    // counts: 60/5.9 is just over 10. A 0.05 s gap would give 1200, which is clamped to 600.
    const Case cases[] = {
        { 4, { 0.5, 0.5, 0.5 }, 120 },
        { 4, { 0.5, 0.5 }, 0 },
        { 3, { 0.4, 0.4 }, 150 },
        { 2, { 1.0 }, 60 },
        { 1, { 0.25 }, 240 }, // a bar of one beat still needs two taps
        { 4, { 0.5, 6.0, 0.5 }, 0 }, // a pause of 6 s starts a new series
        { 4, { 0.5, 6.0, 0.5, 0.5, 0.5 }, 120 },
        { 2, { 0.05 }, 600 }, // taps too fast for the range
        { 2, { 5.9 }, 10.169491525423728 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.beatsPerBar) + " beats, " + std::to_string(c.gaps.size() + 1) + " taps");
        session->setTimeSignature({ c.beatsPerBar, 4 });
        model->setTempo(100);
        delegate.tempos.clear();
        // Ten seconds ends any series left by the previous case.
        loop.advance(10); // any earlier series is over
        screen->tap();
        for (double gap : c.gaps) {
            loop.advance(gap);
            screen->tap();
        }
        if (c.tempo == 0) {
            EXPECT_DOUBLE_EQ(model->tempo(), 100);
            EXPECT_TRUE(delegate.tempos.empty());
        } else {
            EXPECT_NEAR(model->tempo(), c.tempo, 1e-9);
            ASSERT_EQ(delegate.tempos.size(), 1u);
            EXPECT_NEAR(delegate.tempos[0], c.tempo, 1e-9);
            EXPECT_EQ(screen->pendingTaps(), 0u);
            EXPECT_TRUE(screen->metronomeView()->isAnimating());
        }
        // Stopped so the next case's isAnimating check starts from idle.
        screen->metronomeView()->stopAnimating();
    }
    // Once a series completes the next tap starts a new one.
    session->setTimeSignature({ 4, 4 });
    loop.advance(10);
    // The first four taps complete a 4/4 series; the fifth starts a new one, leaving one pending.
    for (int i = 0; i < 5; ++i) {
        screen->tap();
        loop.advance(0.5);
    }
    EXPECT_EQ(screen->pendingTaps(), 1u);
}

TEST_F(MetronomeTest, TheSwitchIsTheModelsMetronome)
{
    EXPECT_FALSE(screen->switchMetronome()->isChecked());
    QTest::mouseClick(screen->switchMetronome(), Qt::LeftButton);
    EXPECT_TRUE(model->metronomeEnabled());
    // A change made on the model reaches the switch only once the loop has drained.
    model->setMetronomeEnabled(false); // the root's button
    loop.drain();
    EXPECT_FALSE(screen->switchMetronome()->isChecked());
    // play() goes to the delegate as a tap; it does not switch the model's metronome itself.
    screen->play();
    EXPECT_EQ(delegate.taps, 1);
}

// The screen's metronome button and its M key go to the delegate (the root switches the
// click); the field's clear button closes the screen and leaves the tempo as it was.
TEST_F(MetronomeTest, TheMetronomeButtonAndTheClearButton)
{
    QTest::mouseClick(screen->playButton(), Qt::LeftButton);
    EXPECT_EQ(delegate.taps, 1);
    // The popover needs a shown window to anchor to.
    QWidget host;
    host.resize(800, 600);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QApplication::setActiveWindow(&host);
    auto* shown = new MetronomeViewController(*model);
    shown->setDelegate(&delegate);
    auto popover = VNPopoverController::create(shown);
    popover->setPopoverContentSize(shown->contentSizeForViewInPopover());
    popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
    // Only with the keyboard on the screen's view do M and Up reach it.
    ASSERT_EQ(QApplication::focusWidget(), shown->view()) << "shown, the screen has the keyboard";
    QTest::keyClick(shown->view(), Qt::Key_M);
    EXPECT_EQ(delegate.taps, 2);
    // Up steps the tempo as plus does, from 120 to 121.
    QTest::keyClick(shown->view(), Qt::Key_Up);
    EXPECT_EQ(shown->txtFieldBpm()->text(), "121.000");

    // "13" is typed but never committed: the clear action closes the screen and the tempo stays
    // 121.
    shown->txtFieldBpm()->setText("13");
    auto* clear = shown->txtFieldBpm()->findChild<QAction*>("clearAction");
    ASSERT_NE(clear, nullptr);
    clear->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!popover->isPopoverVisible(), 5000);
    EXPECT_EQ(model->tempo(), 121);
    QCoreApplication::processEvents();
}

// Escape in the tempo field drops what was typed and closes the screen, as every form
// does; leaving the field another way sets what was typed.
TEST_F(MetronomeTest, EscapeDropsATypedTempoAndLeavingTheFieldSetsIt)
{
    QWidget host;
    host.resize(800, 600);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QApplication::setActiveWindow(&host);
    struct Case {
        int key;
        double tempo;
        bool told;
    };
    // Escape drops the typed 99.999, closes the popover, keeps 120 and does not tell the delegate.
    // Tab leaves the field, which commits the value and tells the delegate; the test then closes
    // the popover itself.
    for (const Case c : { Case { Qt::Key_Escape, 120, false }, Case { Qt::Key_Tab, 99.999, true } }) {
        SCOPED_TRACE(c.key);
        model->setTempo(120);
        delegate.tempos.clear();
        auto* shown = new MetronomeViewController(*model);
        shown->setDelegate(&delegate);
        auto popover = VNPopoverController::create(shown);
        popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
        QLineEdit* field = shown->txtFieldBpm();
        field->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(field->hasFocus());
        // Selecting all makes the typing replace the shown tempo rather than append to it.
        field->selectAll();
        QTest::keyClicks(field, "99.999");
        ASSERT_EQ(field->text(), "99.999");
        QTest::keyClick(field, Qt::Key(c.key));
        if (c.key == Qt::Key_Escape) {
            QTRY_VERIFY_WITH_TIMEOUT(!popover->isPopoverVisible(), 5000);
        } else {
            popover->dismissPopoverAnimated(false);
        }
        EXPECT_DOUBLE_EQ(model->tempo(), c.tempo);
        EXPECT_EQ(delegate.tempos.empty(), !c.told);
        QCoreApplication::processEvents();
    }
}

TEST(MetronomeBarView, OneSweepFromEdgeToEdgeLastsOneBeat)
{
    struct Case {
        double x, width, bar, interval;
        double target, seconds;
    };
    // Positions are bar centers, so a 10-wide bar in 210 moves between 5 and 205, a travel of 200.
    // The time is distance / 200 × interval: 100 of 200 at 0.5 s gives 0.25, and 150 of 200 at 1.0
    // s gives 0.75. In these cases a bar left of the middle heads right, and one at or right of
    // the middle heads left.
    const Case cases[] = {
        { 5, 210, 10, 0.5, 205, 0.5 }, // the left edge to the right edge
        { 205, 210, 10, 0.5, 5, 0.5 }, // and back
        { 105, 210, 10, 0.5, 5, 0.25 }, // from the middle, to the left, in half a beat
        { 55, 210, 10, 1.0, 205, 0.75 }, { 5, 10, 10, 0.5, 5, 0 }, // no room to move
    };
    for (const Case& c : cases) {
        const auto sweep = MetronomeBarView::sweepFrom(c.x, c.width, c.bar, c.interval);
        EXPECT_DOUBLE_EQ(sweep.targetX, c.target);
        EXPECT_DOUBLE_EQ(sweep.seconds, c.seconds);
    }
}

TEST(MetronomeBarView, StoppingFinishesTheSweepThenReturnsToTheMiddleInOneBeat)
{
    // Ensures a QApplication exists, since this test has no fixture to create one.
    instrumentTestApplication();
    MetronomeBarView bar;
    bar.resize(210, 20);
    bar.show();
    bar.setIntervalSource([] { return 0.2; });
    bar.startAnimating();
    ASSERT_TRUE(bar.isAnimating());
    // The bar starts at the middle, 105, and its first sweep goes to the left edge.
    EXPECT_DOUBLE_EQ(bar.animationTargetX(), 5); // from the middle to the left edge
    // Once the first sweep has ended, the next one crosses the full width in one 0.2 s beat.
    QTRY_VERIFY_WITH_TIMEOUT(bar.phase() >= 1, 20000);
    EXPECT_DOUBLE_EQ(bar.animationTargetX(), 205);
    EXPECT_DOUBLE_EQ(bar.animationSeconds(), 0.2);
    bar.stopAnimating();
    EXPECT_DOUBLE_EQ(bar.animationTargetX(), 205); // the sweep under way goes on
    // The return from 205 to 105 covers only half the travel, yet it still takes a whole beat of
    // 0.2 s.
    QTRY_VERIFY_WITH_TIMEOUT(bar.animationTargetX() == 105, 20000);
    EXPECT_DOUBLE_EQ(bar.animationSeconds(), 0.2);
    QTRY_VERIFY_WITH_TIMEOUT(bar.barView()->x() + bar.barView()->width() / 2.0 == 105, 20000);
}
