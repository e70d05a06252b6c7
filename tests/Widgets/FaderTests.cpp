#include "WidgetTestSupport.h"

#include "VNAccessibility.h"
#include "VNAnimation.h"
#include "VNImageView.h"
#include "VNLayerStyle.h"
#include "VNSlidingButton.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QGraphicsEffect>
#include <QImage>
#include <QMouseEvent>

#include <vector>

namespace {

// A parent that records the presses the fader passes on.
class Strip : public QWidget {
public:
    int pressesSeen = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++pressesSeen; }
};

VNImage thumbOfSize(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::gray);
    return VNImage(image);
}

class FaderTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        strip.resize(200, 300);
        fader = new VNSlidingButton(&strip);
        fader->setThumbImage(thumbOfSize(20, 40));
        fader->setGeometry(10, 10, 40, 240); // travel 200 between thumb centres 20 and 220
        fader->addTarget([this](VNControl*, unsigned events) { sent.push_back(events); }, VNControl::AllEvents);
    }
    Strip strip;
    VNSlidingButton* fader = nullptr;
    std::vector<unsigned> sent;
};

TEST_F(FaderTest, ValueFollowsTheDragAndEachMoveReportsValueChangedOnce)
{
    fader->setValue(0);
    press(fader, { 20, 20 }); // the thumb's centre at the top
    EXPECT_FLOAT_EQ(fader->value(), 0.0f);
    const double ys[] = { 70, 120, 220, 400, -50 };
    const float values[] = { 0.25f, 0.5f, 1.0f, 1.0f, 0.0f };
    for (size_t i = 0; i < std::size(ys); ++i) {
        move(fader, { 20, ys[i] });
        EXPECT_FLOAT_EQ(fader->value(), values[i]) << ys[i];
    }
    release(fader, { 300, 120 }); // outside the fader
    EXPECT_FLOAT_EQ(fader->value(), 0.5f);

    ASSERT_EQ(sent.size(), 2 + std::size(ys));
    EXPECT_EQ(sent.front(), 0x1001u);
    for (size_t i = 1; i + 1 < sent.size(); ++i)
        EXPECT_EQ(sent[i], 0x100Cu);
    EXPECT_EQ(sent.back(), 0x10C0u);
    int valueChanges = 0;
    for (unsigned events : sent)
        valueChanges += (events & VNControl::ValueChanged) ? 1 : 0;
    EXPECT_EQ(valueChanges, int(sent.size()));
    EXPECT_EQ(strip.pressesSeen, 0);
}

TEST_F(FaderTest, PressBesideTheThumbPassesToTheParent)
{
    fader->setValue(0);
    press(fader, { 2, 20 }); // beside the 20-wide thumb, which starts at x 10
    press(fader, { 20, 150 }); // below it
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(fader->isTracking());
    EXPECT_EQ(strip.pressesSeen, 2);
}

TEST_F(FaderTest, ThumbRectangleFromValueAndWidth)
{
    fader->setValue(2.0f); // not clamped: below the track
    EXPECT_EQ(fader->thumbRect(), QRectF(10, 400, 20, 40));
    EXPECT_EQ(fader->thumbView()->geometry(), QRect(10, 400, 20, 40));
    fader->setValue(0.5f);
    EXPECT_EQ(fader->thumbRect(), QRectF(10, 100, 20, 40));
    // A thumb wider than the fader is scaled to its width, aspect kept.
    fader->setThumbImage(thumbOfSize(80, 40));
    EXPECT_EQ(fader->thumbRect(), QRectF(0, 110, 40, 20));
}

TEST_F(FaderTest, NoTravelGivesTheMinimumAndAnEmptyRangeStaysFinite)
{
    fader->setGeometry(10, 10, 40, 40); // exactly the thumb's height
    EXPECT_FLOAT_EQ(fader->valueForY(30), 0.0f);
    fader->setMaximumValue(0);
    fader->setValue(0);
    EXPECT_EQ(fader->thumbRect().y(), 0.0);
}

TEST_F(FaderTest, ShadowFollowsTheFlag)
{
    fader->setDropsShadow(true);
    EXPECT_NEAR(VNLayerStyle::shadowOpacity(fader->thumbView()), 0.7, 0.01);
    EXPECT_DOUBLE_EQ(VNLayerStyle::shadowRadius(fader->thumbView()), 2.0);
    EXPECT_EQ(VNLayerStyle::shadowOffset(fader->thumbView()), QPointF(0, 3));
    fader->setDropsShadow(false);
    EXPECT_EQ(VNLayerStyle::shadowOpacity(fader->thumbView()), 0.0);
}

// A strip fading with its fader's shadow inside draws without painter warnings: the shadow
// rests while the strip's fade effect is on and comes back when the strip is opaque again.
TEST_F(FaderTest, AFadingStripDrawsItsFaderWithoutNestedEffects)
{
    fader->setDropsShadow(true);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
              if (m.contains("QPainter"))
                  warnings << m;
          });
    const QGraphicsEffect* shadow = fader->thumbView()->graphicsEffect();
    ASSERT_NE(shadow, nullptr);
    VNAnimation::fade(&strip, 0.4, 0.2);
    ASSERT_NE(strip.graphicsEffect(), nullptr);
    EXPECT_FALSE(shadow->isEnabled());
    strip.grab();
    VNAnimation::fade(&strip, 1.0, 0.2);
    strip.grab();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_EQ(strip.graphicsEffect(), nullptr);
    EXPECT_EQ(fader->thumbView()->graphicsEffect(), shadow);
    EXPECT_TRUE(shadow->isEnabled());
}

// One accessibility factory serves every fader of the application: a fader whose value
// runs against its level reads and takes the level, and the fader beside it still reads
// its own value.
TEST_F(FaderTest, ScreenReadersReadTheLevelEitherWayRound)
{
    VNAccessibility::install();
    auto* plain = new VNSlidingButton(&strip);
    VNAccessibility::setReadsLevelReversed(fader);
    fader->setValue(0.25f);
    plain->setValue(0.25f);
    QAccessibleValueInterface* reversed = QAccessible::queryAccessibleInterface(fader)->valueInterface();
    QAccessibleValueInterface* straight = QAccessible::queryAccessibleInterface(plain)->valueInterface();
    ASSERT_TRUE(reversed && straight);
    EXPECT_DOUBLE_EQ(reversed->currentValue().toDouble(), 0.75);
    EXPECT_DOUBLE_EQ(straight->currentValue().toDouble(), 0.25);

    sent.clear();
    reversed->setCurrentValue(0.9);
    EXPECT_FLOAT_EQ(fader->value(), 0.1f);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back() & VNControl::ValueChanged);
    straight->setCurrentValue(0.9);
    EXPECT_FLOAT_EQ(plain->value(), 0.9f);
}

} // namespace
