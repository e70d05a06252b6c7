#include "WidgetTestSupport.h"

#include "SlidingModalViewController.h"
#include "VNAccessibility.h"
#include "VNAnimation.h"
#include "VNButton.h"
#include "VNGapViewController.h"
#include "VNImageView.h"
#include "VNLayerStyle.h"
#include "VNListViewController.h"
#include "VNPopoverController.h"
#include "VNTableViewCell.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <functional>

#include <stdexcept>
#include <string>

namespace {

// A content screen that records the appearance calls it gets.
class Content : public VNViewController {
public:
    std::string calls;
    void viewWillAppear(bool) override { calls += "willAppear "; }
    void viewDidAppear(bool) override { calls += "didAppear "; }
    void viewWillDisappear(bool) override { calls += "willDisappear "; }
    void viewDidDisappear(bool) override { calls += "didDisappear "; }
};

class PresenterTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        host.view()->resize(1024, 748);
    }
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    VNViewController host;
};

TEST_F(PresenterTest, SlidingPanelEndsRightAlignedFullHeightOrCentredAtItsOwnHeight)
{
    struct Case {
        unsigned mask;
        QRect end;
    };
    const Case cases[] = {
        { 0, QRect(704, 0, 320, 748) },
        { VNViewController::FlexibleWidth | VNViewController::FlexibleHeight, QRect(704, 174, 320, 400) },
        { VNViewController::FlexibleHeight, QRect(704, 174, 320, 400) },
        { VNViewController::FlexibleHeight | VNViewController::FlexibleTopMargin, QRect(704, 0, 320, 748) },
    };
    for (const auto& c : cases) {
        auto* slider = SlidingModalViewController::controller();
        slider->setPresentingViewController(&host);
        slider->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
        QPointer<Content> panel = new Content;
        panel->view()->resize(320, 400);
        panel->setAutoresizingMask(c.mask);
        slider->presentModalViewController(panel, false);
        EXPECT_EQ(slider->presentedViewController(), panel.data());
        EXPECT_EQ(panel->view()->geometry(), c.end);
        EXPECT_EQ(slider->view()->geometry(), host.view()->rect());
        EXPECT_EQ(host.topMostController(), &host);
        // The panel closes itself the platform's way: the slide-out, once.
        panel->dismissViewController(true);
        slider->dismiss();
        flushDeletes();
        EXPECT_TRUE(panel.isNull());
        EXPECT_TRUE(host.view()->children().isEmpty());
    }
}

TEST_F(PresenterTest, SlidingStartsBeyondTheRightEdgeAndRefusesOtherDirections)
{
    VNAnimation::setTimeScale(1);
    auto* slider = SlidingModalViewController::controller();
    slider->setPresentingViewController(&host);
    auto* panel = new Content;
    panel->view()->resize(320, 400);
    try {
        slider->presentModalViewController(panel, true);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Anything except the kSlidingDirectionLeft isn't supported yet");
    }
    EXPECT_FALSE(slider->isViewLoaded() && slider->view()->parentWidget()) << "nothing covered";
    slider->setSlidingDirection(3);
    slider->presentModalViewController(panel, true);
    EXPECT_EQ(panel->view()->geometry(), QRect(1024, 0, 320, 748));
    slider->dismissModalViewControllerAnimated(false);
    flushDeletes();
    EXPECT_TRUE(host.view()->children().isEmpty());
}

// An overlay on its way out (a popover fading, a panel sliding away, a gap closing) is gone
// for the user: a click on the window beneath it reaches the window (the button that opens
// it again), and the keyboard is out of it.
TEST_F(PresenterTest, AnOverlayOnItsWayOutLetsClicksAndKeysThrough)
{
    VNAnimation::setTimeScale(1);
    QWidget* window = host.view();
    auto* button = new QPushButton("Session", window);
    button->setGeometry(10, 10, 80, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    auto* field = new QLineEdit(window);
    field->setAccessibleName("Field");
    field->setGeometry(10, 60, 200, 30);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    std::shared_ptr<VNPopoverController> popover;
    QPointer<SlidingModalViewController> slider;
    QPointer<VNGapViewController> gap;
    struct Way {
        const char* name;
        std::function<QWidget*()> present; // answers the overlay
        std::function<void()> dismiss;
    };
    const Way ways[] = {
        { "a popover",
            [&] {
                auto* content = new Content;
                content->setContentSizeForViewInPopover({ 280, 250 });
                popover = VNPopoverController::create(content);
                popover->presentPopoverFromRect({ 500, 100, 40, 30 }, window, VNPopoverController::ArrowAny, false);
                return popover->view();
            },
            [&] { popover->dismissPopoverAnimated(true); } },
        { "a sliding panel",
            [&] {
                slider = SlidingModalViewController::controller();
                slider->setPresentingViewController(&host);
                slider->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
                auto* panel = new Content;
                panel->view()->resize(320, 400);
                slider->presentModalViewController(panel, false);
                return slider->view();
            },
            [&] { slider->dismissModalViewControllerAnimated(true); } },
        { "a gap",
            [&] {
                gap = VNGapViewController::controllerWithContentViewController(new Content);
                gap->setGapOrigin(300);
                gap->setGapSize(200);
                gap->presentFromViewController(&host, false);
                return gap->view();
            },
            [&] { gap->dismiss(); } },
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        field->setFocus(Qt::OtherFocusReason);
        QPointer<QWidget> overlay = way.present();
        const int before = clicks;
        way.dismiss();
        ASSERT_TRUE(overlay && overlay->isVisible() && overlay->parentWidget()) << "gone at once: nothing to try";
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->geometry().center());
        EXPECT_EQ(clicks, before + 1) << "the overlay on its way out took the click";
        const QWidget* focus = QApplication::focusWidget();
        EXPECT_FALSE(focus && overlay->isAncestorOf(focus)) << "the keyboard stayed in the overlay on its way out";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !overlay || !overlay->parentWidget(); }, 5000));
        flushDeletes();
    }
    popover.reset();
}

// The gap presenter ---------------------------------------------------------------------

// A content screen that records its appearance calls with their animated flag, its view one
// colour all over so it shows where the gap lets it through.
class GapContent : public VNViewController {
public:
    std::string calls;
    void viewWillAppear(bool animated) override { record("willAppear", animated); }
    void viewDidAppear(bool animated) override { record("didAppear", animated); }
    void viewWillDisappear(bool animated) override { record("willDisappear", animated); }
    void viewDidDisappear(bool animated) override { record("didDisappear", animated); }

protected:
    QWidget* loadView() override
    {
        auto* root = new QWidget;
        QPalette palette = root->palette();
        palette.setColor(QPalette::Window, Qt::magenta);
        root->setPalette(palette);
        root->setAutoFillBackground(true);
        return root;
    }

private:
    void record(const char* call, bool animated) { calls += std::string(call) + (animated ? ":1 " : ":0 "); }
};

// Two fields, the second named as the screen's keyboard target.
class NamedTarget : public VNViewController {
public:
    QPointer<QLineEdit> first, second;
    QWidget* keyboardTarget() override { return second; }

protected:
    QWidget* loadView() override
    {
        auto* root = new QWidget;
        auto* layout = new QVBoxLayout(root);
        for (auto [field, name] : { std::pair { &first, "First" }, { &second, "Second" } }) {
            *field = new QLineEdit;
            (*field)->setAccessibleName(name);
            layout->addWidget(*field);
        }
        return root;
    }
};

// The host's view in four bands: rows 0-100 red, 100-300 green, 300-500 blue, 500 on yellow.
class Bands : public QWidget {
public:
    using QWidget::QWidget;
    static QColor at(int row)
    {
        return row < 100 ? QColor(Qt::red)
            : row < 300  ? QColor(Qt::green)
            : row < 500  ? QColor(Qt::blue)
                         : QColor(Qt::yellow);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        for (const auto& [from, to] : { std::pair { 0, 100 }, { 100, 300 }, { 300, 500 }, { 500, 768 } })
            p.fillRect(0, from, width(), to - from, at(from));
    }
};

class GapTest : public PresenterTest {
protected:
    void SetUp() override
    {
        PresenterTest::SetUp();
        host.view()->resize(1024, 768);
        bands = new Bands(host.view());
        bands->setGeometry(host.view()->rect());
    }
    // A gap over the host at 300, opening by 200.
    VNGapViewController* makeGap(VNViewController* content)
    {
        auto* gap = VNGapViewController::controllerWithContentViewController(content);
        gap->setGapOrigin(300);
        gap->setGapSize(200);
        return gap;
    }
    // A row of an image in points, as the colour it shows in its middle.
    static QColor rowColour(const QImage& image, int row)
    {
        const double ratio = image.devicePixelRatio();
        return image.pixelColor(int(image.width() / 2), int(row * ratio));
    }
    Bands* bands = nullptr;
};

TEST_F(GapTest, ThePictureIsCutAtTheOriginAndTheContentShowsThroughTheGap)
{
    host.view()->show();
    auto* content = new GapContent;
    QPointer<VNGapViewController> gap = makeGap(content);
    gap->presentFromViewController(&host, false);
    EXPECT_EQ(content->calls, "willAppear:0 didAppear:0 ") << "not animated: open at once";

    // The top valve shows rows 0-300 of the picture, the bottom one rows 300-768, at the
    // host screen's scale.
    const QImage top = gap->topValve()->image().image();
    const QImage bottom = gap->bottomValve()->image().image();
    EXPECT_EQ(top.devicePixelRatio(), host.view()->devicePixelRatioF());
    EXPECT_EQ(top.size() / top.devicePixelRatio(), QSize(1024, 300));
    EXPECT_EQ(bottom.size() / bottom.devicePixelRatio(), QSize(1024, 468));
    for (int row : { 0, 99, 100, 299 })
        EXPECT_EQ(rowColour(top, row), Bands::at(row)) << "top valve, picture row " << row;
    for (int row : { 300, 499, 500, 767 })
        EXPECT_EQ(rowColour(bottom, row - 300), Bands::at(row)) << "bottom valve, picture row " << row;

    // The bottom valve and its button ended 200 points lower; the valves are shadowed.
    EXPECT_EQ(gap->view()->geometry(), host.view()->rect());
    EXPECT_EQ(gap->topValve()->geometry(), QRect(0, 0, 1024, 300));
    EXPECT_EQ(gap->topButton()->geometry(), gap->topValve()->geometry());
    EXPECT_EQ(gap->bottomValve()->geometry(), QRect(0, 500, 1024, 468));
    EXPECT_EQ(gap->bottomButton()->geometry(), gap->bottomValve()->geometry());
    for (QWidget* valve : { static_cast<QWidget*>(gap->topValve()), static_cast<QWidget*>(gap->bottomValve()) }) {
        EXPECT_EQ(VNLayerStyle::shadowOffset(valve), QPointF(0, 5));
        EXPECT_EQ(VNLayerStyle::shadowRadius(valve), 10);
        EXPECT_EQ(VNLayerStyle::shadowOpacity(valve), 1);
    }
    EXPECT_EQ(content->view()->parentWidget(), gap->portalView());
    EXPECT_EQ(content->view()->geometry(), gap->portalView()->rect());

    // On the screen: the picture above the gap, the content in it, the picture's lower part
    // below it, moved down by the gap.
    const QImage shown = gap->view()->grab().toImage();
    EXPECT_EQ(rowColour(shown, 250), Bands::at(250));
    EXPECT_EQ(rowColour(shown, 400), QColor(Qt::magenta)) << "the content, through the gap";
    EXPECT_EQ(rowColour(shown, 650), Bands::at(450)) << "the lower part, 200 points down";
    EXPECT_EQ(rowColour(shown, 767), Bands::at(567));

    gap->dismiss();
    flushDeletes();
    EXPECT_TRUE(gap.isNull());
    host.view()->hide();
}

// The cut falls in the picture's own pixels, not in points, on a screen of scale 2.
TEST_F(GapTest, TheCutOfAScaledPictureFallsAtTheSamePoint)
{
    const double ratio = 2;
    QImage picture(QSize(1024, 768) * ratio, QImage::Format_RGB32);
    picture.setDevicePixelRatio(ratio);
    {
        QPainter p(&picture);
        for (int row : { 0, 100, 300, 500 })
            p.fillRect(0, row, 1024, 768 - row, Bands::at(row));
    }
    auto* gap = makeGap(new GapContent);
    gap->view()->resize(1024, 768);
    gap->setValvesImage(picture);
    const QImage top = gap->topValve()->image().image();
    const QImage bottom = gap->bottomValve()->image().image();
    EXPECT_EQ(top.size(), QSize(2048, 600));
    EXPECT_EQ(bottom.size(), QSize(2048, 936));
    EXPECT_EQ(top.devicePixelRatio(), ratio);
    EXPECT_EQ(rowColour(top, 299), Bands::at(299));
    EXPECT_EQ(rowColour(bottom, 0), Bands::at(300));
    delete gap;
}

// Animated, the lower part slides down in 0.5 s before the content hears that it appeared;
// closing (twice asked, run once) slides it back, takes the content away and fades the
// picture out in another 0.5 s; then the gap goes with its content.
TEST_F(GapTest, OpeningSlidesClosingSlidesBackAndFadesOnce)
{
    VNAnimation::setTimeScale(1);
    host.view()->show();
    const auto animationOn = [](QObject* owner) {
        const auto running = owner->findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly);
        return running.isEmpty() ? -1 : running.last()->duration();
    };
    auto* content = new GapContent;
    QPointer<GapContent> alive = content;
    QPointer<VNGapViewController> gap = makeGap(content);
    gap->presentFromViewController(&host, true);
    EXPECT_EQ(content->calls, "willAppear:1 ");
    EXPECT_EQ(gap->bottomValve()->y(), 300) << "it slides, not jumps";
    EXPECT_EQ(animationOn(gap->bottomValve()), 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->calls == "willAppear:1 didAppear:1 "; }, 5000));
    EXPECT_EQ(gap->bottomValve()->geometry(), QRect(0, 500, 1024, 468));
    EXPECT_EQ(gap->bottomButton()->geometry(), gap->bottomValve()->geometry());

    gap->dismiss();
    gap->dismiss();
    EXPECT_TRUE(gap->isClosing());
    EXPECT_EQ(content->calls, "willAppear:1 didAppear:1 willDisappear:1 ");
    EXPECT_EQ(animationOn(gap->bottomValve()), 500);
    // The gap closed: the content and the portal go, the shadows with them, and the fade begins.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gap->portalView(); }, 5000));
    EXPECT_EQ(content->calls, "willAppear:1 didAppear:1 willDisappear:1 didDisappear:1 ");
    EXPECT_EQ(gap->bottomValve()->geometry(), QRect(0, 300, 1024, 468));
    EXPECT_EQ(gap->bottomButton()->geometry(), gap->bottomValve()->geometry());
    EXPECT_EQ(content->view()->parentWidget(), nullptr);
    EXPECT_EQ(VNLayerStyle::shadowOpacity(gap->topValve()), 0);
    EXPECT_EQ(VNLayerStyle::shadowOpacity(gap->bottomValve()), 0);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(gap->view()->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(animationOn(gap->view()), 500);
    EXPECT_TRUE(gap->view()->isVisible()) << "fading, not gone";
    EXPECT_TRUE(QTest::qWaitFor([&] { return flushDeletes(), gap.isNull(); }, 5000));
    EXPECT_TRUE(alive.isNull()) << "the content goes with the gap";
    EXPECT_EQ(host.view()->children().size(), 1) << "only the host's own picture is left";

    // Closed while still opening: the content hears of both in order, and the gap closes.
    auto* early = new GapContent;
    QPointer<VNGapViewController> quick = makeGap(early);
    quick->presentFromViewController(&host, true);
    quick->dismiss();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !quick->portalView(); }, 5000));
    EXPECT_EQ(early->calls, "willAppear:1 didAppear:1 willDisappear:1 didDisappear:1 ");
    EXPECT_EQ(quick->bottomValve()->y(), 300);
    EXPECT_TRUE(QTest::qWaitFor([&] { return flushDeletes(), quick.isNull(); }, 5000));
    host.view()->hide();
}

// A click on either half of the picture closes the gap, as the content's own dismissal does.
TEST_F(GapTest, AClickOnThePictureOrTheContentsDismissalCloses)
{
    for (const char* way : { "top", "bottom", "content" }) {
        SCOPED_TRACE(way);
        auto* content = new GapContent;
        QPointer<VNGapViewController> gap = makeGap(content);
        gap->presentFromViewController(&host, false);
        const std::string how = way;
        if (how == "content") {
            content->dismissViewController(true);
        } else {
            VNButton* button = how == "top" ? gap->topButton() : gap->bottomButton();
            press(button, QPointF(20, 20));
            release(button, QPointF(20, 20));
        }
        flushDeletes();
        EXPECT_TRUE(gap.isNull());
    }
}

// While the gap shows, its content has the keyboard (its first row, else the picture's Close
// button), Tab goes round inside it, and keys never reach the host's window behind it:
// Escape closes the gap, Space on Close closes it too. Closing gives the keyboard back.
TEST_F(GapTest, TheContentHasTheKeyboardWhileTheGapShowsAndClosingGivesItBack)
{
    VNAccessibility::install();
    QWidget* window = host.view();
    auto* field = new QLineEdit(window);
    field->setAccessibleName("Field");
    field->setGeometry(10, 10, 200, 30);
    int hostKeys = 0;
    for (const QKeySequence& key : { QKeySequence(Qt::Key_Space), QKeySequence(Qt::Key_Escape) }) {
        auto* action = new QAction(window);
        action->setShortcut(key);
        QObject::connect(action, &QAction::triggered, [&] { ++hostKeys; });
        window->addAction(action);
    }
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    struct Case {
        const char* what;
        std::function<VNViewController*()> content;
        Qt::Key closingKey;
    };
    VNListViewController* list = nullptr;
    const Case cases[] = {
        { "a list",
            [&] {
                return list = new VNListViewController({ "Mono", "Stereo" });
            },
            Qt::Key_Escape },
        { "a screen that takes no keys", [] { return new GapContent; }, Qt::Key_Escape },
        { "Space on Close", [] { return new GapContent; }, Qt::Key_Space },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list = nullptr;
        field->setFocus(Qt::OtherFocusReason);
        QPointer<VNGapViewController> gap = makeGap(c.content());
        gap->presentFromViewController(&host, false);
        VNButton* close = gap->topButton();
        std::vector<QWidget*> ring;
        if (list)
            ring = { list->tableView()->cellForRow({ 0, 0 }), list->tableView()->cellForRow({ 0, 1 }) };
        ring.push_back(close);
        ASSERT_EQ(QApplication::focusWidget(), ring.front()) << "the gap's first control has the keyboard";
        for (size_t press = 1; press <= ring.size() + 1; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), ring[press % ring.size()]) << "Tab " << press;
        }
        // Escape from the content's first control, Space on Close.
        ring.front()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(QApplication::focusWidget(), c.closingKey);
        EXPECT_EQ(hostKeys, 0) << "a key reached the window behind the gap";
        EXPECT_TRUE(gap && gap->isClosing());
        EXPECT_EQ(QApplication::focusWidget(), field) << "the keyboard is back where it was";
        flushDeletes();
        EXPECT_TRUE(gap.isNull());
    }

    // A content that names its own target has the keyboard there when the gap opens, and
    // again when the control holding it inside the gap is disabled: not on the host's field,
    // not on the next control in Tab order.
    {
        auto* content = new NamedTarget;
        QPointer<VNGapViewController> gap = makeGap(content);
        gap->presentFromViewController(&host, false);
        EXPECT_EQ(QApplication::focusWidget(), content->second.data());
        gap->topButton()->setFocus(Qt::TabFocusReason);
        gap->topButton()->setEnabled(false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == content->second.data(); }, 30000))
            << "the keyboard is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        gap->dismiss();
        flushDeletes();
    }

    // The picture's halves are named buttons for screen readers and tests.
    QPointer<VNGapViewController> gap = makeGap(new GapContent);
    gap->presentFromViewController(&host, false);
    for (VNButton* button : { gap->topButton(), gap->bottomButton() }) {
        QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->role(), QAccessible::Button);
        EXPECT_EQ(shown->text(QAccessible::Name), "Close");
        EXPECT_FALSE(button->toolTip().isEmpty());
    }
    gap->dismiss();
    flushDeletes();
    window->hide();
}

// A gap goes with its host while it shows, and a gap never shown with its creator; either way
// it takes its content along (the sanitizers see what is freed twice or never).
TEST_F(GapTest, TheContentGoesWithTheGapWhicheverWayItGoes)
{
    auto* owner = new VNViewController;
    owner->view()->resize(1024, 768);
    auto* shown = new GapContent;
    QPointer<GapContent> shownAlive = shown;
    QPointer<VNGapViewController> gap = makeGap(shown);
    gap->presentFromViewController(owner, false);
    delete owner;
    EXPECT_TRUE(gap.isNull());
    EXPECT_TRUE(shownAlive.isNull());

    auto* unshown = new GapContent;
    QPointer<GapContent> unshownAlive = unshown;
    unshown->view();
    delete makeGap(unshown);
    EXPECT_TRUE(unshownAlive.isNull());
}

} // namespace
