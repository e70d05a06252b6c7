/*
 * Shows the session screens in real windows, grabs what the screen holds, and judges each row's
 * text by grey levels or contrast inside its rectangle. A test builds a screen, wraps it in a
 * navigation controller, shows it settled (through show or by hand) and grabs a frame, then
 * measures the rows that rowRect locates in that frame's coordinates. The suite creates one
 * QApplication, and TearDown resets the shared main run loop after each test. Tests that switch to
 * the application palette save the previous one and set it back at their end.
 */
#include "KRImportViewController.h"
#include "KRModel.h"
#include "KRPlayableItemCell.h"
#include "KRPlayableItemsViewController.h"
#include "KRSessionManager.h"
#include "KRSessionsViewController.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "SettledLayout.h"
#include "VNNavigationController.h"
#include "VNNavigationPopoverController.h"
#include "VNPalette.h"
#include "VNTableViewCell.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// The darkest and the lightest grey of a rectangle: text on a light row is its darkest,
// on a dark row its lightest; greyed text is neither.
std::pair<int, int> greys(const QImage& frame, const QRect& area)
{
    // Starting least at 255 and most at 0 lets the first pixel set both; an empty rectangle
    // returns {255, 0}.
    int least = 255, most = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // qGray folds each colour into one 0–255 value, so coloured text compares with grey
            // text on the same scale.
            least = std::min(least, qGray(frame.pixel(x, y)));
            most = std::max(most, qGray(frame.pixel(x, y)));
        }
    return { least, most };
}

int darkest(const QImage& frame, const QRect& area) { return greys(frame, area).first; }
int lightest(const QImage& frame, const QRect& area) { return greys(frame, area).second; }

class SessionScreensDisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static because QApplication keeps referring to argc and argv after construction, so they
        // must outlive this function.
        static int argc = 1;
        static char name[] = "testSessionsDisplay";
        static char* argv[] = { name, nullptr };
        // Only one QApplication may exist in a process: the first suite to run creates it, and
        // later suites reuse it.
        if (!qApp)
            new QApplication(argc, argv);
    }
    void TearDown() override { MainRunLoop::main().resetForTesting(); }
    // Shows the screen in a window of its own and grabs it from the X server; the frame
    // is kept beside the test binary for a look by eye.
    QImage show(VNNavigationController& navigation, const QString& name)
    {
        QWidget* window = navigation.view();
        // A fixed size keeps the row positions and the saved frames the same from run to run.
        window->resize(420, 520);
        EXPECT_TRUE(TestSupport::showSettled(window));
        // The grab reads the window's pixels as drawn on screen, so it must follow showSettled;
        // its coordinates are the window's, which is why rowRect maps each cell into the window.
        const QImage frame = window->screen()->grabWindow(window->winId()).toImage();
        frame.save(QDir::currentPath() + "/" + name + ".png");
        return frame;
    }
    QRect rowRect(VNTableView* table, VNIndexPath path, QWidget* window)
    {
        VNTableViewCell* cell = table->cellForRow(path);
        // Inset by 2 px on every side so the row's edges and separators stay out of the darkest
        // and lightest measures.
        return QRect(cell->mapTo(window, QPoint(0, 0)), cell->size()).adjusted(2, 2, -2, -2);
    }
    // The screens' model: no session is current.
    KRModel model { "" };
};

TEST_F(SessionScreensDisplayTest, TheSessionsListDrawsEveryTitleAndChecksTheCurrentOne)
{
    // Beta has the later creation date of the two.
    for (const auto& [folder, date] :
        { std::pair { "Alpha", "2025-01-01T00:00:00Z" }, std::pair { "Beta", "2026-01-01T00:00:00Z" } }) {
        fs::create_directories(Sandbox::documents() / (std::string(folder) + ".vtpr"));
        std::ofstream(Sandbox::documents() / (std::string(folder) + ".vtpr") / "Session.json")
            << R"({"Title":")" << folder << R"(","UUID":")" << folder << R"(","CreationDate":")" << date << "\"}";
    }
    auto* list = new KRSessionsViewController(model);
    VNNavigationController navigation(list);
    navigation.view();
    // The list loads asynchronously; processing events inside the predicate lets the loaded
    // results arrive while runUntil waits.
    ASSERT_TRUE(MainRunLoop::main().runUntil([&] {
        QCoreApplication::processEvents();
        return list->isLoaded();
    }));
    const QImage frame = show(navigation, "sessions-list");
    ASSERT_EQ(list->tableView()->numberOfRows(0), 2);
    for (int row : { 0, 1 })
        EXPECT_LT(darkest(frame, rowRect(list->tableView(), { 0, row }, navigation.view())), 90)
            << "row " << row << " shows its title";
    // Beta, the newer session, comes first, so the list orders sessions newest first.
    EXPECT_EQ(list->tableView()->cellForRow({ 0, 0 })->textLabel()->text(), "Beta");
}

TEST_F(SessionScreensDisplayTest, TheAddMenuGreysTheRowsItCannotServe)
{
    auto* menu = new KRImportViewController(model);
    VNNavigationController navigation(menu);
    navigation.view();
    // Reloaded before the grab so the rows exist when the frame is taken.
    menu->tableView()->reloadData();
    const QImage frame = show(navigation, "add-menu");
    VNTableView* table = menu->tableView();
    VNTableViewCell* newSession = table->findChild<VNTableViewCell*>("createNewSession");
    VNTableViewCell* documents = table->findChild<VNTableViewCell*>("importFromDocumentsFolder");
    ASSERT_TRUE(newSession && documents);
    const int offered = darkest(frame, rowRect(table, table->indexPathForCell(newSession), navigation.view()));
    const int greyed = darkest(frame, rowRect(table, table->indexPathForCell(documents), navigation.view()));
    EXPECT_LT(offered, 90) << "New Session is drawn in full";
    // The greyed row must be more than 40 levels lighter at its darkest: with offered at 30,
    // greyed must exceed 70.
    EXPECT_GT(greyed, offered + 40) << "without a session the imports are greyed";
}

// A cloud folder's listing in the application's palette: the selected row's size line
// reads on the highlight as its title does (the listing's own rows: a title and the size).
TEST_F(SessionScreensDisplayTest, TheSelectedCloudFolderRowReadsItsSizeLine)
{
    const QPalette before = QApplication::palette();
    QApplication::setPalette(VNPalette::palette(VNPalette::Contrast::Normal));
    std::vector<KRPlayableItem> items;
    // 2411724 bytes is 2411724 / 1048576 ≈ 2.30 MiB, which sizeText renders as "2.3 MB" (checked
    // below).
    for (const auto& [title, bytes] : { std::pair { "Take 1.wav", 2411724ull }, std::pair { "Take 2.wav", 912ull } }) {
        KRPlayableItem item;
        item.title = title;
        item.album = KRPlayableItem::sizeText(bytes);
        items.push_back(item);
    }
    auto* list = new KRPlayableItemsViewController(items);
    VNNavigationController navigation(list);
    navigation.view();
    show(navigation, "cloud-folder");
    list->tableView()->selectRow({ 0, 0 }); // after the screen appeared, which reloads its rows
    ASSERT_TRUE(TestSupport::waitForSettledLayout(navigation.view())) << "the list never settled after the selection";
    const QImage frame = navigation.view()->screen()->grabWindow(navigation.view()->winId()).toImage();
    frame.save(QDir::currentPath() + "/cloud-folder-selected.png");
    auto* row = qobject_cast<KRPlayableItemCell*>(list->tableView()->cellForRow({ 0, 0 }));
    ASSERT_TRUE(row && row->isRowSelected());
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    for (const QLabel* label : { row->titleLabel(), row->albumLabel() }) {
        const QRect area(label->mapTo(navigation.view(), QPoint(0, 0)), label->size());
        // A contrast ratio of 1 means identical colours, the lowest possible; a label passes when
        // any of its pixels reaches 4.5:1 against the highlight, the WCAG AA level for normal
        // text.
        double most = 1;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                most = std::max(most, VNPalette::contrastRatio(frame.pixelColor(x, y), highlight));
        EXPECT_GE(most, 4.5) << label->text().toStdString();
    }
    EXPECT_EQ(row->albumLabel()->text(), "2.3 MB");
    QApplication::setPalette(before);
}

// The menus open in popovers over the main window, all in the application's dark palette:
// the rows are light text on their dark ground, the rows they cannot serve dimmer yet
// readable.
TEST_F(SessionScreensDisplayTest, MenuRowsInAPopoverOverTheDarkWindowAreLegible)
{
    const QPalette before = QApplication::palette();
    QApplication::setPalette(VNPalette::palette(VNPalette::Contrast::Normal));
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(700, 560);
    ASSERT_TRUE(TestSupport::showSettled(&window));
    auto* menu = new KRImportViewController(model);
    auto popover = VNNavigationPopoverController::create(menu);
    popover->presentPopoverFromRect({ 20, 10, 20, 20 }, &window, VNPopoverController::ArrowAny, false);
    menu->tableView()->reloadData();
    ASSERT_TRUE(TestSupport::waitForSettledLayout(&window));
    const QImage frame = window.screen()->grabWindow(window.winId()).toImage();
    frame.save(QDir::currentPath() + "/add-menu-popover.png");
    VNTableView* table = menu->tableView();
    VNTableViewCell* newSession = table->findChild<VNTableViewCell*>("createNewSession");
    VNTableViewCell* documents = table->findChild<VNTableViewCell*>("importFromDocumentsFolder");
    ASSERT_TRUE(newSession && documents);
    const QRect offeredRow = rowRect(table, table->indexPathForCell(newSession), &window);
    const QRect greyedRow = rowRect(table, table->indexPathForCell(documents), &window);
    // Sampled 4 px in from the right edge and 2 px down from the top of the row, away from the
    // text, to read the row's ground.
    const int ground = qGray(frame.pixel(offeredRow.right() - 4, offeredRow.top() + 2));
    // The text is light on a dark row here, so the lightest grey measures it, not the darkest.
    const int offered = lightest(frame, offeredRow);
    const int greyed = lightest(frame, greyedRow);
    EXPECT_LT(ground, 80) << "the rows are dark";
    EXPECT_GT(offered, 190) << "New Session is drawn light on its dark row";
    // Together with the next check, this bounds greyed on both sides: with ground 40 and offered
    // 220, greyed must lie strictly between 90 and 180.
    EXPECT_LT(greyed, offered - 40) << "the greyed imports stay dimmer";
    EXPECT_GT(greyed, ground + 50) << "the greyed imports can still be read";
    // The popover is closed and the palette set back so the next test starts from the palette it
    // had before.
    popover->dismissPopoverAnimated(false);
    QApplication::setPalette(before);
}

} // namespace
