#include "InstrumentTestSupport.h"

#include "DLPad.h"
#include "DLPadsView.h"

#include <QKeyEvent>
#include <QPointingDevice>
#include <QTest>

#include <string>
#include <vector>

using namespace InstrumentTestEvents;

namespace {

// Writes "+5" for a press of pad 5 and "-5" for its release, in order.
struct Recorder : DLPadsViewDelegate {
    std::vector<std::string> events;
    void padsViewDidPressPad(DLPadsView*, unsigned pad) override { events.push_back("+" + std::to_string(pad)); }
    void padsViewDidReleasePad(DLPadsView*, unsigned pad) override { events.push_back("-" + std::to_string(pad)); }
};

class DLPadsViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(424, 424); // pads of 100 with gaps of 8
        view.setDelegate(&recorder);
    }
    QPointF centre(int pad) const { return QRectF(view.pad(pad)->geometry()).center(); }
    // Midway between two pads side by side.
    QPointF gapBetween(int left, int right) const
    {
        const QRect a = view.pad(left)->geometry(), b = view.pad(right)->geometry();
        return { (a.x() + a.width() + b.x()) / 2.0, centre(left).y() };
    }
    std::vector<std::string> take() { return std::exchange(recorder.events, {}); }

    QApplication& app = instrumentTestApplication(); // before any widget
    DLPadsView view;
    Recorder recorder;
};

using Events = std::vector<std::string>;

} // namespace

TEST_F(DLPadsViewTest, PadsSitInRowsFromTheBottomWithTheirKeys)
{
    EXPECT_GT(view.pad(0)->geometry().y(), view.pad(4)->geometry().y());
    EXPECT_LT(view.pad(0)->geometry().x(), view.pad(1)->geometry().x());
    const char* keys = "ZXCVASDFQWER1234";
    for (int pad = 0; pad < DLPadsView::kPadCount; ++pad) {
        EXPECT_EQ(view.pad(pad)->tag(), pad);
        EXPECT_EQ(DLPadsView::keyNameForPad(pad), QString(keys[pad]));
        EXPECT_EQ(view.keyAtLocation(centre(pad)), view.pad(pad));
    }
}

TEST_F(DLPadsViewTest, AFingerSlidingAcrossPadsReleasesEachBeforePressingTheNext)
{
    // From a gap onto pad 5, on to pad 6, lifted there.
    press(&view, gapBetween(4, 5));
    EXPECT_EQ(take(), Events {});
    move(&view, centre(5));
    EXPECT_EQ(take(), Events { "+5" });
    move(&view, centre(5) + QPointF(10, 10)); // within the pad
    EXPECT_EQ(take(), Events {});
    move(&view, centre(6));
    EXPECT_EQ(take(), Events({ "-5", "+6" }));
    release(&view, centre(6));
    EXPECT_EQ(take(), Events { "-6" });

    // Off a pad into a gap, lifted in the gap.
    press(&view, centre(1));
    move(&view, gapBetween(1, 2));
    EXPECT_EQ(take(), Events({ "+1", "-1" }));
    release(&view, gapBetween(1, 2));
    EXPECT_EQ(take(), Events {});

    // A jump straight from one pad to the next between two moves.
    press(&view, centre(0));
    move(&view, centre(15));
    release(&view, centre(15));
    EXPECT_EQ(take(), Events({ "+0", "-0", "+15", "-15" }));
}

TEST_F(DLPadsViewTest, EdgesAreOutsideAndTheLaterPadWinsWhereTheyOverlap)
{
    const QRect frame = view.pad(9)->geometry();
    for (const QPointF edge :
        { QPointF(frame.x(), frame.center().y()), QPointF(frame.x() + frame.width(), frame.y() + 1),
            QPointF(frame.x() + 1, frame.y()), QPointF(frame.x() + 1, frame.y() + frame.height()) })
        EXPECT_EQ(view.keyAtLocation(edge), nullptr);
    EXPECT_EQ(view.keyAtLocation(QPointF(frame.x() + 0.5, frame.y() + 0.5)), view.pad(9));

    auto* over = new DLPad(3, "X", &view);
    over->setGeometry(frame.adjusted(20, 20, 20, 20));
    over->show();
    EXPECT_EQ(view.keyAtLocation(QRectF(frame).center() + QPointF(30, 30)), over);
    EXPECT_EQ(view.keyAtLocation(QPointF(frame.x() + 10, frame.y() + 10)), view.pad(9));
    // Other subviews are decoration.
    auto* decoration = new QWidget(&view);
    decoration->setGeometry(view.rect());
    decoration->show();
    EXPECT_EQ(view.keyAtLocation(QPointF(frame.x() + 10, frame.y() + 10)), view.pad(9));
}

TEST_F(DLPadsViewTest, EachFingerPlaysOnItsOwn)
{
    // Two fingers on one pad give two presses; the first lift releases it.
    view.touchesBegan({ { 1, centre(7), centre(7) } });
    view.touchesBegan({ { 2, centre(7), centre(7) } });
    view.touchesEnded({ { 1, centre(7), centre(7) } });
    EXPECT_EQ(take(), Events({ "+7", "+7", "-7" }));
    view.touchesEnded({ { 2, centre(7), centre(7) } });
    take();

    // Real touch events: one finger holds pad 2 while another slides from 3 to 4.
    QPointingDevice* screen = QTest::createTouchDevice();
    view.show();
    QTest::touchEvent(&view, screen).press(0, centre(2).toPoint()).press(1, centre(3).toPoint());
    QTest::touchEvent(&view, screen).stationary(0).move(1, centre(4).toPoint());
    QTest::touchEvent(&view, screen).release(0, centre(2).toPoint()).release(1, centre(4).toPoint());
    EXPECT_EQ(take(), Events({ "+2", "+3", "-3", "+4", "-2", "-4" }));
    view.hide();
}

TEST_F(DLPadsViewTest, KeysPlayTheirPadsWhileHeld)
{
    view.show();
    view.setFocus();
    QTest::keyPress(&view, Qt::Key_Z);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z", true);
    QCoreApplication::sendEvent(&view, &repeat);
    QTest::keyRelease(&view, Qt::Key_Z);
    QTest::keyPress(&view, Qt::Key_4);
    QTest::keyPress(&view, Qt::Key_F);
    EXPECT_EQ(take(), Events({ "+0", "-0", "+15", "+7" }));
    // Keys held when the pads lose the keyboard are let go.
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(&view, &out);
    Events released = take();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, Events({ "-15", "-7" }));
    // A pad key with a modifier is someone else's shortcut.
    QTest::keyPress(&view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(take(), Events {});
    view.hide();
}

TEST_F(DLPadsViewTest, HidingThePadsLetsGoOfWhatIsHeld)
{
    view.show();
    press(&view, centre(10));
    view.hide();
    EXPECT_EQ(take(), Events({ "+10", "-10" }));
    release(&view, centre(10));
    EXPECT_EQ(take(), Events {});
}

TEST_F(DLPadsViewTest, AssistiveTechnologyPressesAPad)
{
    view.pad(12)->animateClick();
    EXPECT_EQ(take(), Events { "+12" });
    // The animated click lets go once its pressed look has shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.events.empty(); }, 30000)) << "the pad was never let go";
    EXPECT_EQ(take(), Events { "-12" });
}
