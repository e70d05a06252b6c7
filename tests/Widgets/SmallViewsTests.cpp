/*
 * Tests small standalone views. It covers how stretchable images pick their cap sizes and how they
 * draw, how a background-image button's title label follows the control state, how a tag sets an
 * image view's shadow, when the drag button reports a hold rather than a drag, and how the panel
 * scroll view swaps its content without deleting the old view. imageOfSize builds a solid image,
 * so only the width and height affect the cap results.
 */
#include "WidgetTestSupport.h"

#include "KRDragButton.h"
#include "KRPanelScrollView.h"
#include "KZBackgroundImageButton.h"
#include "VNLayerStyle.h"
#include "VNShadowedImageView.h"
#include "VNStretchingButton.h"
#include "VNStretchingImageView.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <vector>

namespace {

VNImage imageOfSize(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return VNImage(image);
}

using SmallViewsTest = WidgetTest;

TEST_F(SmallViewsTest, StretchCapsComeFromEachImagesOwnSize)
{
    // The stretching image view takes caps of a fifth of each image's own size. The 50 by 30 image
    // gives 10 and 6, and the 20-wide highlighted image gives 4.
    VNStretchingImageView view(imageOfSize(50, 30), imageOfSize(20, 10));
    EXPECT_EQ(view.image().leftCapWidth(), 10);
    EXPECT_EQ(view.image().topCapHeight(), 6);
    EXPECT_EQ(view.highlightedImage().leftCapWidth(), 4);

    VNStretchingButton button;
    button.setImage(imageOfSize(50, 30), VNControl::Normal);
    button.setBackgroundImage(imageOfSize(51, 30), VNControl::Highlighted);
    // Without a title, the button's images get half their width as the left cap: 50 gives 25, and
    // 51 rounds down to 25.
    button.stretchImagesAsLoaded();
    EXPECT_EQ(button.imageForExactState(VNControl::Normal)->leftCapWidth(), 25);
    EXPECT_EQ(button.imageForExactState(VNControl::Normal)->topCapHeight(), 6);
    EXPECT_EQ(button.backgroundImageForExactState(VNControl::Highlighted)->leftCapWidth(), 25);
    // Giving Normal a title re-stretches that state's image to a fifth of 50, which is 10. The
    // Highlighted background keeps its 25.
    button.setTitle("Go", VNControl::Normal);
    EXPECT_EQ(button.imageForExactState(VNControl::Normal)->leftCapWidth(), 10);
    EXPECT_EQ(button.backgroundImageForExactState(VNControl::Highlighted)->leftCapWidth(), 25);
}

TEST_F(SmallViewsTest, StretchingKeepsTheCapsAndStretchesTheMiddle)
{
    // Left third red, one green column, the rest blue: drawn four times as wide, the
    // red stays 2 wide, and the blue keeps its width at the right edge.
    QImage art(5, 1, QImage::Format_ARGB32);
    art.fill(Qt::blue);
    art.setPixelColor(0, 0, Qt::red);
    art.setPixelColor(1, 0, Qt::red);
    art.setPixelColor(2, 0, Qt::green);
    QImage out(20, 1, QImage::Format_ARGB32);
    out.fill(Qt::black);
    QPainter painter(&out);
    // A left cap of 2 on a 5-wide image leaves column 2 as the stretched middle and columns 3 and
    // 4 as the right cap. In the 20-pixel output, red covers 0 to 1, green 2 to 17 and blue 18 to
    // 19.
    VNImage(art).stretchable(2, 0).draw(painter, QRectF(0, 0, 20, 1));
    painter.end();
    EXPECT_EQ(out.pixelColor(1, 0), QColor(Qt::red));
    EXPECT_EQ(out.pixelColor(10, 0), QColor(Qt::green));
    EXPECT_EQ(out.pixelColor(17, 0), QColor(Qt::green));
    EXPECT_EQ(out.pixelColor(18, 0), QColor(Qt::blue));
}

TEST_F(SmallViewsTest, BackgroundImageButtonLabelFollowsTheCurrentState)
{
    KZBackgroundImageButton button;
    button.setTitle("Off", VNControl::Normal);
    button.setTitleColor(Qt::white, VNControl::Normal);
    button.setTitle("On", VNControl::Selected);
    button.setTitleColor(Qt::yellow, VNControl::Selected);
    EXPECT_EQ(button.titleLabel()->text(), "Off");
    button.setSelected(true);
    EXPECT_EQ(button.titleLabel()->text(), "On");
    // The state's title colour reaches the label through its palette's WindowText role.
    EXPECT_EQ(button.titleLabel()->palette().color(QPalette::WindowText), QColor(Qt::yellow));
    button.setTitle("Busy", VNControl::Disabled); // not the current state
    EXPECT_EQ(button.titleLabel()->text(), "On");
    // Leaving Selected brings back the Normal title.
    button.setSelected(false);
    EXPECT_EQ(button.titleLabel()->text(), "Off");
}

TEST_F(SmallViewsTest, ShadowFromTheTag)
{
    VNShadowedImageView view;
    // A tag of 3 gives a shadow radius of 3, a downward offset of 3 and opacity near 0.8. The view
    // below has no tag and gets no shadow.
    view.setTag(3);
    view.awakeFromNib();
    EXPECT_DOUBLE_EQ(VNLayerStyle::shadowRadius(&view), 3.0);
    EXPECT_EQ(VNLayerStyle::shadowOffset(&view), QPointF(0, 3));
    EXPECT_NEAR(VNLayerStyle::shadowOpacity(&view), 0.8, 0.01);
    VNShadowedImageView flat;
    flat.awakeFromNib();
    EXPECT_DOUBLE_EQ(VNLayerStyle::shadowRadius(&flat), 0.0);
    EXPECT_EQ(VNLayerStyle::shadowOffset(&flat), QPointF(0, 0));
}

TEST_F(SmallViewsTest, HoldFiresOnceAtRecognitionAndTakesThePressOver)
{
    QWidget parent;
    auto* button = new KRDragButton(&parent);
    button->setGeometry(0, 0, 100, 40);
    std::vector<unsigned> sent;
    // Records, in order, every event code the button sends.
    button->addTarget([&](VNControl*, unsigned e) { sent.push_back(e); }, VNControl::AllEvents);
    press(button, { 10, 10 });
    move(button, { 13, 10 }); // within the allowable 5 points
    // At time scale 0 the hold is recognised on a next turn of the event loop.
    const auto holds = [&] { return std::count(sent.begin(), sent.end(), unsigned(VNTapHoldButton::LongPressEvent)); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return holds() > 0; }, 30000)) << "the hold was never recognised";
    // The hold leaves currentEvent set, and it stays set even after the release below.
    ASSERT_TRUE(button->currentEvent() != QEvent::None);
    release(button, { 13, 10 });
    // A release after a hold sends no TouchUpInside, and the hold is counted exactly once.
    EXPECT_EQ(holds(), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), unsigned(VNControl::TouchUpInside)), 0);
    // Recognising the hold clears the tracked touch, so the release finds no touch to end.
    EXPECT_FALSE(button->currentTouch().has_value()); // cancelled by the hold
    EXPECT_NE(button->currentEvent(), QEvent::None);

    sent.clear();
    press(button, { 10, 10 });
    // A 30-point move is past the allowance, so the press becomes a drag and the pending hold has
    // to be cancelled.
    move(button, { 40, 10 }); // a drag, not a hold
    EXPECT_TRUE(button->currentTouch().has_value());
    // The tracked touch keeps both the newest point and the one before it.
    EXPECT_EQ(button->currentTouch()->location, QPointF(40, 10));
    EXPECT_EQ(button->currentTouch()->previousLocation, QPointF(10, 10));
    // A hold still timed would be due at once at time scale 0: it fires before a zero timer
    // started after it.
    QTimer later;
    later.setSingleShot(true);
    later.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !later.isActive(); }, 30000)) << "a zero timer never fired";
    release(button, { 40, 10 });
    // No hold fired even after the zero timer ran, so the drag did cancel it. The release then
    // ends as TouchUpInside.
    EXPECT_EQ(holds(), 0);
    EXPECT_EQ(sent.back(), unsigned(VNControl::TouchUpInside));
}

TEST_F(SmallViewsTest, PanelScrollViewNeverDeletesItsPreviousContent)
{
    KRPanelScrollView scroll;
    QPointer<QWidget> first = new QWidget;
    first->resize(300, 900);
    scroll.setContentView(first);
    scroll.setContentView(first); // the same view again changes nothing
    EXPECT_EQ(scroll.contentView(), first);
    // The scroll area's widget takes the content view's own size, 300 by 900.
    EXPECT_EQ(scroll.widget()->size(), QSize(300, 900));
    auto* second = new QWidget;
    second->resize(200, 100);
    scroll.setContentView(second);
    ASSERT_FALSE(first.isNull());
    // Replacing the content detaches the old view but leaves it alive, so whoever owns it must
    // delete it, as the test does below.
    EXPECT_EQ(first->parentWidget(), nullptr);
    // New content is placed at the scroll area's origin.
    EXPECT_EQ(second->pos(), QPoint(0, 0));
    delete first.data();
}

} // namespace
