/*
 * Puts a settings table and several popovers into a real window, grabs frames from the screen and
 * checks them against reference images or sampled pixels, and also checks keyboard focus, wheel
 * scrolling and popover placement. The fixture makes one QApplication for the whole suite, sets
 * animations to run instantly and fills the window with a fixed grey so that frames can be
 * compared. Settings builds its table from a property-list scheme whose valueKeyPath and action
 * entries resolve to the properties and action it registers in its constructor. Table tests put
 * the controller's view into the window, call viewWillAppear, then show the window and let it
 * settle before checking anything. Popover tests present from an anchor rectangle in window
 * coordinates and dismiss without animation.
 */
#include "KZMenuButtonCell.h"
#include "SettledLayout.h"
#include "VNAnimation.h"
#include "VNCheckmarkCell.h"
#include "VNListViewController.h"
#include "VNMenuPopoverController.h"
#include "VNNavigationPopoverController.h"
#include "VNTableViewController.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// Compares a frame with the reference kept beside this file: a pixel differs when one
// channel is off by more than 40, and up to 1 % of the pixels may differ (antialiasing
// and font hinting). TESSARO2_WRITE_REFERENCES=1 writes the references instead.
void expectLikeReference(const QImage& shot, const QString& name)
{
    // References live in the source tree, so regenerated images land beside this file and not in
    // the build directory.
    const QString path = QString(TESSARO2_SOURCE_DIR) + "/tests/Widgets/Display/references/" + name;
    // Both images are converted to RGB32, so alpha and format differences from the grab never
    // count as differences.
    const QImage frame = shot.convertToFormat(QImage::Format_RGB32);
    // In write mode the frame is saved as the new reference and no comparison is made, so such a
    // run passes whatever the frame shows.
    if (qEnvironmentVariableIsSet("TESSARO2_WRITE_REFERENCES")) {
        ASSERT_TRUE(frame.save(path));
        return;
    }
    // A missing file loads as a null image, which the next assertion reports together with the
    // path.
    const QImage reference = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(reference.isNull()) << "no reference " << path.toStdString();
    // Sizes must match exactly, because the loop indexes both images with the same coordinates.
    ASSERT_EQ(frame.size(), reference.size()) << name.toStdString();
    long differing = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb a = frame.pixel(x, y), b = reference.pixel(x, y);
            // d is the largest single-channel gap; for example, (100,100,100) against (100,150,90)
            // gives d = 50, so that pixel counts.
            const int d = std::max(
                { std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
            differing += d > 40;
        }
    // For a 600 x 420 frame this allows 252000 / 100 = 2520 differing pixels.
    EXPECT_LE(differing, long(frame.width()) * frame.height() / 100) << name.toStdString();
}

// The scheme has a grouped "Recording" section of four cells, each bound by valueKeyPath, and a
// second section whose rows come from the "rows" key path.
Value scheme()
{
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>
<dict><key>Title</key><string>Recording</string><key>Items</key><array>
  <dict><key>CellClass</key><string>VNCheckmarkCell</string><key>Title</key><string>Count in</string><key>valueKeyPath</key><string>countIn</string></dict>
  <dict><key>CellClass</key><string>KZSwitchCell</string><key>Title</key><string>Metronome</string><key>valueKeyPath</key><string>click</string></dict>
  <dict><key>CellClass</key><string>KZDecimalTextFieldCell</string><key>Title</key><string>Tempo</string><key>valueKeyPath</key><string>tempo</string></dict>
  <dict><key>CellClass</key><string>UITableViewCell</string><key>Title</key><string>Input</string><key>valueKeyPath</key><string>input</string><key>action</key><string>pick:</string></dict>
</array></dict>
<dict><key>Info</key><string>Rows</string><key>CellClass</key><string>VNTableViewCell</string><key>valueKeyPath</key><string>rows</string><key>Name</key><string>Rows</string></dict>
</array></plist>)";
    return *Value::fromPropertyList(xml);
}

class Settings : public VNTableViewController {
public:
    // Each registerProperty call binds one key path from the scheme. Only countIn writes back, so
    // the Return test can see the checkmark toggle. The click and tempo setters drop their value,
    // while input and rows are read-only.
    Settings()
        : VNTableViewController(scheme(), VNTableView::Style::Grouped)
    {
        registerProperty(
            "countIn", [this] { return countIn; }, [this](const QVariant& v) { countIn = v.toBool(); });
        registerProperty(
            "click", [] { return true; }, [](const QVariant&) {});
        registerProperty(
            "tempo", [] { return 120.0; }, [](const QVariant&) {});
        registerProperty("input", [] { return QString("Input 1"); });
        registerProperty("rows", [this] { return rows; });
        registerAction("pick:", [](QObject*) {});
    }
    // Labels rows from one, so row 0 shows "Row 1".
    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&) override
    {
        cell->setValue(QString("Row %1").arg(row + 1));
    }
    bool countIn = false;
    // The default of two rows keeps the reference frame short; the wheel test raises it before
    // viewWillAppear.
    int rows = 2;
};

class TableAndPopoverDisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QApplication keeps references to argc and argv, so they are static and outlive it.
        static int argc = 1;
        static char name[] = "testWidgetsDisplay";
        static char* argv[] = { name, nullptr };
        // The application is made once per process and never deleted, so later suites reuse it.
        if (!qApp)
            new QApplication(argc, argv);
    }
    void SetUp() override
    {
        // A time scale of 0 makes presentations finish at once, so geometry and frames are final
        // when read; TearDown restores 1 for other tests.
        VNAnimation::setTimeScale(0);
        window.resize(600, 420);
        QPalette palette = window.palette();
        // The fixed grey (lightness about 101) keeps reference frames stable and gives the dark
        // popover arrow something to contrast with.
        palette.setColor(QPalette::Window, QColor(0x60, 0x64, 0x6a));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
    }
    void TearDown() override { VNAnimation::setTimeScale(1); }
    void showWindow() { ASSERT_TRUE(TestSupport::showSettled(&window)); }
    QImage frame()
    {
        // EXPECT rather than ASSERT, so a layout that never settles is reported and the frame is
        // still grabbed.
        EXPECT_TRUE(TestSupport::waitForSettledLayout(&window));
        return window.screen()->grabWindow(window.winId()).toImage();
    }
    QWidget window;
};

TEST_F(TableAndPopoverDisplayTest, TableScreenFrame)
{
    Settings settings;
    settings.view()->setParent(&window);
    settings.view()->setGeometry(0, 0, 600, 420);
    settings.viewWillAppear(false);
    showWindow();
    expectLikeReference(frame(), "table.png");
    // The view is detached before settings goes out of scope, so the window, which outlives it, no
    // longer holds it.
    settings.view()->setParent(nullptr);
}

TEST_F(TableAndPopoverDisplayTest, TabMovesBetweenRowsAndReturnTapsTheFocusedRow)
{
    Settings settings;
    settings.view()->setParent(&window);
    settings.view()->setGeometry(0, 0, 600, 420);
    settings.viewWillAppear(false);
    showWindow();
    VNTableView* table = settings.tableView();
    // Keyboard focus and key clicks need an active window, so the test waits for activation before
    // focusing.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    VNTableViewCell* first = table->cellForRow({ 0, 0 });
    first->setFocus();
    ASSERT_TRUE(first->hasFocus());
    // Return on the first row, the "Count in" checkmark, turns countIn from false to true.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(settings.countIn);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    // Tab may land on the second row's cell itself or on a child inside it, so either is accepted.
    EXPECT_TRUE(table->cellForRow({ 0, 1 })->isAncestorOf(focused) || focused == table->cellForRow({ 0, 1 }));
    settings.view()->setParent(nullptr);
}

TEST_F(TableAndPopoverDisplayTest, WheelScrollsALongTable)
{
    Settings settings;
    settings.rows = 40;
    settings.view()->setParent(&window);
    settings.view()->setGeometry(0, 0, 600, 420);
    settings.viewWillAppear(false);
    showWindow();
    VNTableView* table = settings.tableView();
    ASSERT_EQ(table->verticalScrollBar()->value(), 0);
    QWidget* target = table->viewport();
    const QPointF at(100, 100);
    // An angle delta of -120 is one wheel notch that scrolls the content down; the pixel delta is
    // left empty.
    QWheelEvent wheel(
        at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    EXPECT_GT(table->verticalScrollBar()->value(), 0);
    settings.view()->setParent(nullptr);
}

TEST_F(TableAndPopoverDisplayTest, PopoverFramesNearEachEdgeStayOnScreenWithTheArrowAtTheAnchor)
{
    showWindow();
    // Four anchors touch the corners of the 600 x 420 window and one sits at the top centre; for
    // example, {560, 390, 40, 30} ends exactly at the bottom-right corner.
    const QRectF anchors[]
        = { { 0, 0, 40, 30 }, { 560, 0, 40, 30 }, { 0, 390, 40, 30 }, { 560, 390, 40, 30 }, { 280, 40, 40, 30 } };
    for (const QRectF& anchor : anchors) {
        auto* list = new VNListViewController({ "44100", "48000", "96000" });
        list->setContentSizeForViewInPopover({ 240, 300 });
        auto popover = VNPopoverController::create(list);
        // ArrowAny lets the controller choose the side, and no animation means the geometry is
        // final at once.
        popover->presentPopoverFromRect(anchor, &window, VNPopoverController::ArrowAny, false);
        const QRect f = popover->popoverView()->geometry();
        EXPECT_TRUE(window.rect().contains(f)) << anchor.x() << "," << anchor.y();
        for (QWidget* arrow : { popover->topArrowView(), popover->bottomArrowView() })
            if (!arrow->isHidden()) {
                // The visible arrow's horizontal centre must equal the anchor's; for anchor x 560
                // and width 40 that is 580.
                EXPECT_EQ(arrow->geometry().left() + arrow->width() / 2, int(anchor.center().x()));
                EXPECT_TRUE(window.rect().contains(arrow->geometry()));
            }
        // Each popover is dismissed so the next anchor starts with none on screen.
        popover->dismissPopoverAnimated(false);
    }
}

TEST_F(TableAndPopoverDisplayTest, ListPopoverFrame)
{
    showWindow();
    auto* list = new VNListViewController({ "44100", "48000", "96000" });
    list->setContentSizeForViewInPopover({ 240, 300 });
    list->setSelectedItemIndex(1);
    list->setListTitle("Sample rate");
    auto popover = VNPopoverController::create(list);
    popover->presentPopoverFromRect({ 280, 40, 40, 30 }, &window, VNPopoverController::ArrowAny, false);
    const QImage shot = frame();
    // The arrow's tip sits under the anchor's centre.
    const QRect arrow = popover->topArrowView()->geometry();
    ASSERT_FALSE(popover->topArrowView()->isHidden());
    // x 300 is the anchor's centre (280 + 40 / 2), sampled 4 pixels above the arrow's bottom edge,
    // near its tip.
    const QColor tip = shot.pixelColor(300, arrow.top() + arrow.height() - 4);
    EXPECT_LT(tip.lightness(), 80) << "the arrow body, darker than the window";
    expectLikeReference(shot, "list-popover.png");
    popover->dismissPopoverAnimated(false);
}

TEST_F(TableAndPopoverDisplayTest, NavigationPopoverFrame)
{
    showWindow();
    auto* first = new VNListViewController({ "Input 1", "Input 2" });
    first->setTitle("Inputs");
    first->setContentSizeForViewInPopover({ 260, 200 });
    auto popover = VNNavigationPopoverController::create(first);
    popover->presentPopoverFromRect({ 280, 40, 40, 30 }, &window, VNPopoverController::ArrowAny, false);
    auto* second = new VNListViewController({ "Mono", "Stereo" });
    second->setTitle("Input 1");
    second->setContentSizeForViewInPopover({ 260, 160 });
    popover->navigationController()->pushViewController(second, false);
    expectLikeReference(frame(), "navigation-popover.png");
    popover->dismissPopoverAnimated(false);
}

TEST_F(TableAndPopoverDisplayTest, MenuPopoverFrame)
{
    showWindow();
    auto menu = VNMenuPopoverController::controller();
    menu->addButtonWithTitle("Duplicate");
    menu->addButtonWithTitle("Split");
    menu->addSeparator();
    // addButtonWithTitle returns the new button's index, which marks "Delete" as destructive and
    // "Cancel" as the cancel button.
    menu->setDestructiveButtonIndex(long(menu->addButtonWithTitle("Delete")));
    menu->setCancelButtonIndex(long(menu->addButtonWithTitle("Cancel")));
    // The selection callback does nothing; only the drawn frame matters here.
    menu->presentPopoverFromRect({ 280, 20, 40, 30 }, &window, VNPopoverController::ArrowAny, false, [](size_t) {});
    expectLikeReference(frame(), "menu-popover.png");
    menu->dismissPopoverAnimated(false);
}

// A content of one flat colour with a label on it, nested as a real screen's widgets are.
class Swatch : public VNViewController {
protected:
    // A magenta (200, 0, 200) fill is easy to tell apart from the grey window when pixels are
    // counted.
    QWidget* loadView() override
    {
        auto* view = new QWidget;
        view->setAutoFillBackground(true);
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, QColor(200, 0, 200));
        view->setPalette(palette);
        auto* layout = new QVBoxLayout(view);
        layout->addWidget(new QLabel("Swatch"));
        return view;
    }
};

TEST_F(TableAndPopoverDisplayTest, AnimatedPopoverDrawsItsContentOnceFadedIn)
{
    // The fade must really pass through translucent frames for the fault to show.
    VNAnimation::setTimeScale(1);
    showWindow();
    auto* swatch = new Swatch;
    swatch->setContentSizeForViewInPopover({ 200, 150 });
    auto popover = VNPopoverController::create(swatch);
    popover->presentPopoverFromRect({ 280, 40, 40, 30 }, &window, VNPopoverController::ArrowAny, true);
    // The content frame's rectangle is mapped into window coordinates so it can index the grabbed
    // image directly.
    const QRect content(popover->contentFrame()->mapTo(&window, QPoint(0, 0)), popover->contentFrame()->size());
    ASSERT_EQ(content.size(), QSize(200, 150));
    auto swatchPixels = [&] {
        const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
        long count = 0;
        for (int y = content.top(); y <= content.bottom(); ++y)
            for (int x = content.left(); x <= content.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // A pixel counts as swatch when it is close to magenta: red and blue above 150,
                // green below 60.
                count += c.red() > 150 && c.blue() > 150 && c.green() < 60;
            }
        return count;
    };
    const long area = long(content.width()) * content.height();
    long drawn = 0;
    // Polls every 100 ms for up to 10 s until three quarters of the 200 x 150 area, 22500 pixels,
    // show the swatch colour.
    for (QDeadlineTimer deadline(10000); !deadline.hasExpired() && drawn < area * 3 / 4; QTest::qWait(100))
        drawn = swatchPixels();
    EXPECT_GE(drawn, area * 3 / 4) << "the content's colour, not the window through the frame";
    popover->dismissPopoverAnimated(false);
}

} // namespace
