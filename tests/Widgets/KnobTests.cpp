#include "WidgetTestSupport.h"

#include "VNRotatingButton.h"

#include <QImage>

#include <cmath>
#include <vector>

namespace {

constexpr double kMax = 2.0943951023931953;

class KnobTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        parent.resize(300, 300);
        knob = new VNRotatingButton(&parent);
        knob->setGeometry(100, 100, 100, 100); // centre (50, 50) in its own coordinates
        knob->addTarget([this](VNControl*, unsigned events) { sent.push_back(events); }, VNControl::AllEvents);
    }
    QWidget parent;
    VNRotatingButton* knob = nullptr;
    std::vector<unsigned> sent;
};

TEST_F(KnobTest, AngleIsClampedAndPanAndVolumeAreItsViews)
{
    knob->setAngle(3.0);
    EXPECT_DOUBLE_EQ(knob->angle(), kMax);
    knob->setAngle(-3.0);
    EXPECT_DOUBLE_EQ(knob->angle(), -kMax);
    knob->setPan(1.0f);
    EXPECT_NEAR(knob->angle(), kMax, 1e-6);
    EXPECT_FLOAT_EQ(knob->pan(), 1.0f);
    knob->setVolume(0.5f);
    EXPECT_NEAR(knob->angle(), 0.0, 1e-9);
    EXPECT_FLOAT_EQ(knob->volume(), 0.5f);
    knob->setVolume(0.0f);
    EXPECT_NEAR(knob->angle(), -kMax, 1e-6);
    knob->setAngle(std::nan(""));
    EXPECT_NEAR(knob->angle(), -kMax, 1e-6);
}

TEST_F(KnobTest, DragPointsAtTheMouseWithinRangeAndNeverNaN)
{
    struct Case {
        QPointF at; // in the knob's coordinates
        double angle;
    };
    const Case cases[] = {
        { { 90, 50 }, M_PI / 2 }, // right of the centre
        { { 50, 10 }, 0 }, // above
        { { 10, 50 }, -M_PI / 2 }, // left
        { { 51, 95 }, kMax }, // below, slightly right: clamps
        { { 49, 95 }, -kMax }, // below, slightly left
        { { 50, 50 }, -kMax }, // the centre has no direction: unchanged
    };
    press(knob, { 50, 20 });
    for (const auto& c : cases) {
        move(knob, c.at);
        EXPECT_TRUE(std::isfinite(knob->angle()));
        EXPECT_NEAR(knob->angle(), c.angle, 1e-6) << c.at.x() << "," << c.at.y();
        EXPECT_LE(std::abs(knob->angle()), kMax);
    }
    EXPECT_FALSE(std::isnan(knob->pan()));
    EXPECT_FALSE(std::isnan(knob->volume()));
    release(knob, { 500, 500 }); // far outside
    ASSERT_EQ(sent.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(sent[i], VNControl::ValueChanged);
    EXPECT_EQ(sent.back(), 0x10C0u);
}

TEST_F(KnobTest, ReleaseOutsideStillSendsTheEndCombination)
{
    press(knob, { 50, 20 });
    release(knob, { -200, 20 });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], 0x10C0u);
}

} // namespace

// A knob in a box smaller than its image (a send's knob in a table row) is the whole
// image made smaller, not its middle cut out at the box's edges: the row's frame equals
// the image drawn at its own size, then scaled.
TEST_F(KnobTest, AKnobSmallerThanItsImageIsDrawnWholeNotCut)
{
    const QSize natural = knob->sizeHint();
    ASSERT_GT(natural.height(), 40) << "the knob's image is larger than a table row's knob";
    const auto frame = [this](QSize size) {
        knob->setGeometry(QRect(QPoint(0, 0), size));
        QImage shot = knob->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        return shot.size() == QSize(40, 40) ? shot
                                            : shot.scaled(40, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QImage whole = frame(natural);
    const QImage small = frame(QSize(40, 40));
    long difference = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            const QColor a = whole.pixelColor(x, y), b = small.pixelColor(x, y);
            difference += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue())
                + std::abs(a.alpha() - b.alpha());
        }
    EXPECT_LT(double(difference) / (40 * 40 * 4), 12.0) << "the mean channel difference";
}
