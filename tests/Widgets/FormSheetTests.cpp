#include "WidgetTestSupport.h"

#include "KZTextFieldCell.h"
#include "PostedEvents.h"
#include "VNBlockAlertView.h"
#include "VNFormSheet.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewController.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <functional>
#include <string>

namespace {

// A form of two text fields, a row that pushes a choice list and enough rows besides to
// be taller than a scroll area asks for (on the offscreen screen of 800 x 600).
class Form : public VNTableViewController {
public:
    Form()
        : VNTableViewController(scheme(), VNTableView::Style::Grouped)
    {
        setTitle("New Thing");
        registerProperty(
            "name", [this] { return name; }, [this](const QVariant& v) { name = v.toString(); });
        registerProperty(
            "genre", [this] { return genre; }, [this](const QVariant& v) { genre = v.toString(); });
        registerProperty("value", [] { return QString("44100 Hz"); });
        registerAction("choose:", [this](QObject*) {
            auto* list = new VNListViewController({ "a", "b" }, [](VNListViewController*, size_t) {});
            list->setTitle("Choice");
            qobject_cast<VNNavigationController*>(parent())->pushViewController(list, false);
        });
    }
    static Value scheme()
    {
        std::string rows
            = "<dict><key>CellClass</key><string>KZTextFieldCell</string><key>Title</key><string>Name</string>"
              "<key>valueKeyPath</key><string>name</string></dict>"
              "<dict><key>CellClass</key><string>KZTextFieldCell</string><key>Title</key><string>Genre</string>"
              "<key>valueKeyPath</key><string>genre</string></dict>"
              "<dict><key>CellClass</key><string>UITableViewCell</string><key>Title</key><string>Rate</string>"
              "<key>valueKeyPath</key><string>value</string><key>action</key><string>choose:</string></dict>";
        for (int i = 0; i < 7; ++i)
            rows += "<dict><key>CellClass</key><string>VNTableViewCell</string><key>Title</key><string>Row</string></"
                    "dict>";
        const std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>"
                                  "<dict><key>Items</key><array>"
            + rows + "</array></dict></array></plist>";
        return Value::fromPropertyList(plist).value_or(Value());
    }
    QString name, genre;
};

class FormSheetTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        host.view()->resize(1280, 800);
        host.view()->show();
    }
    void TearDown() override
    {
        if (host.presentedViewController())
            host.dismissViewController(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WidgetTest::TearDown();
    }
    VNFormSheet* present(VNFormSheet::Commands commands)
    {
        form = new Form;
        navigation = new VNNavigationController(form);
        VNFormSheet* sheet = VNFormSheet::present(&host, navigation, std::move(commands));
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->focusWidget() != nullptr; }, 30000));
        return sheet;
    }
    QLineEdit* field(int row) const
    {
        return qobject_cast<KZTextFieldCell*>(form->tableView()->cellForRow({ 0, row }))->findChild<QLineEdit*>();
    }

    VNViewController host;
    QPointer<Form> form;
    QPointer<VNNavigationController> navigation;
};

} // namespace

// The form is a dialog of the host's window, modal to it, showing every row without a
// scroll bar, titled after the form, with the keyboard in its first field; on a small
// screen it is held to most of it.
TEST_F(FormSheetTest, AFormIsADialogSizedToItsRowsWithItsFirstFieldFocused)
{
    VNFormSheet* sheet = present({});
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isWindow());
    EXPECT_EQ(sheet->parentWidget(), host.view()->window());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->windowTitle(), "New Thing");
    EXPECT_EQ(host.presentedViewController(), navigation.data());
    EXPECT_EQ(form->tableView()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(sheet->focusWidget(), field(0));
    const QSize small = VNFormSheet::fittedSize(navigation->view(), QSize(800, 300));
    EXPECT_LE(small.height(), 255);
    EXPECT_LE(small.width(), 680);
}

// A screen reader names the dialog after its screen: the screen's title, else (a hub that
// titles each page it shows) the name of the screen's view.
TEST_F(FormSheetTest, ADialogIsNamedAfterItsScreen)
{
    auto* hub = new VNViewController;
    hub->view()->setAccessibleName("Makers' community");
    VNFormSheet* sheet = VNFormSheet::present(&host, hub);
    ASSERT_TRUE(sheet);
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(sheet);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(QAccessible::Name), "Makers' community");
}

// A form the window cannot do without is not modal to it, so the window's own close button
// still works; the window beneath takes no click, key or shortcut until the form goes, while
// the form takes them all.
TEST_F(FormSheetTest, AFormTheWindowCannotDoWithoutLeavesItClosableButTakesItsInput)
{
    auto* button = new QPushButton("Play", host.view());
    button->setGeometry(10, 10, 100, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    int shortcuts = 0;
    auto* play = new QAction(host.view());
    play->setShortcut(QKeySequence(Qt::Key_Space));
    host.view()->addAction(play);
    QObject::connect(play, &QAction::triggered, [&] { ++shortcuts; });
    button->show();

    VNFormSheet::Commands commands;
    commands.windowStaysClosable = true;
    VNFormSheet* sheet = present(commands);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::NonModal);
    EXPECT_EQ(sheet->parentWidget(), host.view()->window());
    EXPECT_EQ(sheet->focusWidget(), field(0));
    QTest::keyClicks(field(0), "Song");
    EXPECT_EQ(field(0)->text(), "Song");
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::setActiveWindow(host.view());
    QTest::keyClick(host.view(), Qt::Key_Space);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(shortcuts, 0);

    host.dismissViewController(false);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(host.view(), Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(shortcuts, 1);
}

// Escape does what the form's Cancel does, and nothing while that cannot act (the first
// launch's form). A form the window cannot do without takes the keyboard back when that
// window comes to the front or is clicked: what the user types next reaches the form.
// The form's window goes behind another and comes back while the user types a name: the
// edit is handed to the form as it goes (a field commits when it loses the keyboard), and the
// field keeps its text and its caret, so typing on adds to the end, not at the start.
TEST_F(FormSheetTest, AFieldKeepsItsTextAndCaretWhenItsWindowGoesBehindAnother)
{
    VNFormSheet* sheet = present({});
    ASSERT_TRUE(sheet);
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == sheet; }, 30000));
    ASSERT_EQ(QApplication::focusWidget(), field(0));
    QTest::keyClicks(field(0), "abc");
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &elsewhere; }, 30000));
    EXPECT_EQ(form->name, "abc") << "the edit reached the form as the field lost the keyboard";
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field(0); }, 30000));
    EXPECT_EQ(field(0)->cursorPosition(), 3);
    QTest::keyClicks(field(0), "d");
    EXPECT_EQ(field(0)->text(), "abcd");
}

TEST_F(FormSheetTest, EscapeIsTheFormsCancelAndAFormShieldingItsWindowTakesTheKeyboardBack)
{
    int cancels = 0;
    bool canCancel = false;
    VNFormSheet::Commands commands;
    commands.cancel = [&] { ++cancels; };
    commands.canCancel = [&] { return canCancel; };
    commands.windowStaysClosable = true;
    VNFormSheet* sheet = present(commands);
    ASSERT_TRUE(sheet);
    QWidget* window = host.view()->window();
    const auto active
        = [](QWidget* w) { return QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }, 30000); };
    sheet->activateWindow();
    ASSERT_TRUE(active(sheet));
    QTest::keyClick(field(0), Qt::Key_Escape);
    EXPECT_EQ(cancels, 0) << "Escape did what a disabled Cancel cannot";
    EXPECT_TRUE(sheet->isVisible());

    QWidget elsewhere;
    elsewhere.show();
    for (const char* way : { "comes to the front", "is clicked" }) {
        SCOPED_TRACE(way);
        if (std::string(way) == "is clicked") {
            elsewhere.activateWindow();
            ASSERT_TRUE(active(&elsewhere));
            press(host.view(), { 5, 5 });
            release(host.view(), { 5, 5 });
        } else {
            window->activateWindow();
        }
        ASSERT_TRUE(active(sheet)) << "the form did not take the keyboard back";
        QTest::keyClicks(QApplication::focusWidget(), "x");
    }
    EXPECT_EQ(field(0)->text(), "xx");

    canCancel = true;
    QTest::keyClick(field(0), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

// Return in a field hands the field's text to the form, then runs the default command;
// Escape goes back from a pushed list, then runs the cancel command, and a cancel the
// form refuses leaves the dialog up. A form that dismisses itself takes the dialog along.
TEST_F(FormSheetTest, ReturnAcceptsEscapeGoesBackThenCancels)
{
    QStringList accepted;
    int cancels = 0;
    bool allowCancel = false;
    VNFormSheet* sheet = present({ [&] { accepted << form->name; },
        [&] {
            ++cancels;
            if (allowCancel)
                navigation->dismissViewController(true);
        } });
    QPointer<VNFormSheet> alive(sheet);
    QTest::keyClicks(field(0), "Song");
    QTest::keyClick(field(0), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !accepted.isEmpty(); }, 30000));
    EXPECT_EQ(accepted, QStringList { "Song" });

    form->performAction("choose:", nullptr);
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    EXPECT_EQ(accepted.size(), 1);
    EXPECT_EQ(cancels, 0);

    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(sheet->isVisible());
    allowCancel = true;
    sheet->close();
    EXPECT_EQ(cancels, 2);
    EXPECT_FALSE(host.presentedViewController());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);
    EXPECT_FALSE(navigation);
}

// The rows take the keyboard as a desktop list's items do: the arrows go from row to row,
// text fields included, and a list without fields opens with its first row focused.
TEST_F(FormSheetTest, TheArrowsGoFromRowToRow)
{
    VNFormSheet* sheet = present({});
    ASSERT_TRUE(sheet);
    VNTableView* table = form->tableView();
    QTest::keyClick(field(0), Qt::Key_Down);
    EXPECT_EQ(sheet->focusWidget(), field(1));
    QTest::keyClick(field(1), Qt::Key_Down);
    EXPECT_EQ(sheet->focusWidget(), table->cellForRow({ 0, 2 }));
    QTest::keyClick(sheet->focusWidget(), Qt::Key_Up);
    EXPECT_EQ(sheet->focusWidget(), field(1));
    host.dismissViewController(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    auto* list = new VNListViewController({ "Wave", "MP3" }, [](VNListViewController*, size_t) {});
    list->setTitle("Format");
    VNFormSheet* chooser = VNFormSheet::present(&host, list);
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chooser->focusWidget() != nullptr; }, 30000));
    EXPECT_EQ(chooser->focusWidget(), list->tableView()->cellForRow({ 0, 0 }));
    QTest::keyClick(chooser->focusWidget(), Qt::Key_Down);
    EXPECT_EQ(chooser->focusWidget(), list->tableView()->cellForRow({ 0, 1 }));
    QTest::keyClick(chooser->focusWidget(), Qt::Key_Down);
    EXPECT_EQ(chooser->focusWidget(), list->tableView()->cellForRow({ 0, 1 })) << "the last row keeps the keyboard";
}

namespace {

// A list read after it is shown (as saved sessions are, in the background), above a row
// made before it.
class LaterList : public VNTableViewController {
public:
    LaterList()
        : VNTableViewController(scheme(), VNTableView::Style::Plain)
    {
        setTitle("Open");
        registerProperty("count", [this] { return count; });
    }
    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override
    {
        if (name.stringValue() == "Items")
            cell->textLabel()->setText(QString("Session %1").arg(row + 1));
    }
    static Value scheme()
    {
        const std::string plist
            = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>"
              "<dict><key>CellClass</key><string>VNTableViewCell</string><key>Name</key>"
              "<string>Items</string><key>valueKeyPath</key><string>count</string></dict>"
              "<dict><key>Items</key><array><dict><key>CellClass</key><string>VNTableViewCell</string>"
              "<key>Title</key><string>Cancel</string></dict></array></dict></array></plist>";
        return Value::fromPropertyList(plist).value_or(Value());
    }
    int count = 0;
};

} // namespace

// Rows that arrive after the dialog opened are shown whole, and the keyboard, which the
// user had not moved, goes to the first of them rather than to the row made before them;
// once the user moved it, a later reload leaves it where it is.
TEST_F(FormSheetTest, ALaterListGrowsTheDialogAndTakesTheKeyboardAtItsFirstRow)
{
    auto* list = new LaterList;
    VNFormSheet* sheet = VNFormSheet::present(&host, list);
    ASSERT_TRUE(sheet);
    VNTableView* table = list->tableView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->focusWidget() != nullptr; }, 30000));
    EXPECT_EQ(sheet->focusWidget(), table->cellForRow({ 1, 0 }));

    list->count = 6;
    table->reloadData();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->focusWidget() == table->cellForRow({ 0, 0 }); }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->verticalScrollBar()->maximum() == 0; }, 30000))
        << "rows left to scroll: " << table->verticalScrollBar()->maximum();
    QTest::keyClick(sheet->focusWidget(), Qt::Key_Down);
    EXPECT_EQ(sheet->focusWidget(), table->cellForRow({ 0, 1 }));

    table->reloadData();
    ASSERT_TRUE(TestSupport::deliverPostedEvents()) << "what the reload posted was never all delivered";
    EXPECT_EQ(sheet->focusWidget(), table->cellForRow({ 0, 1 }));
}

// A form opens centred over its window, within the screen's available area even over a
// window low on the screen, and rows read after it showed grow it about its middle, not down
// from its top edge: over its window, or where the user moved it.
TEST_F(FormSheetTest, AFormOpensOverItsWindowAndGrowsAboutItsMiddle)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget* window = host.view()->window();
    window->resize(available.width() / 2, available.height() / 2);
    const QPoint middle = available.center() - QPoint(window->width() / 2, window->height() / 2);
    const struct {
        const char* what;
        QPoint windowAt;
        QPoint movedBy; // by the user, before the rows come
    } cases[] = { { "over a window in the middle", middle, {} },
        { "over a window low on the left", QPoint(available.left(), available.bottom() - window->height() / 3), {} },
        { "moved by the user", middle, QPoint(-120, -40) } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->move(c.windowAt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->pos() == c.windowAt; }, 30000));
        auto* list = new LaterList;
        VNFormSheet* sheet = VNFormSheet::present(&host, list);
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        const QRect opened = sheet->frameGeometry();
        EXPECT_TRUE(available.contains(opened))
            << opened.x() << "," << opened.y() << " " << opened.width() << "x" << opened.height();
        if (available.contains(window->frameGeometry())) {
            EXPECT_LE((opened.center() - window->frameGeometry().center()).manhattanLength(), 2);
        }
        sheet->move(sheet->pos() + c.movedBy);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return sheet->frameGeometry().topLeft() == opened.topLeft() + c.movedBy; }, 30000));
        const QRect before = sheet->frameGeometry();

        list->count = 12;
        list->tableView()->reloadData();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->height() > before.height(); }, 30000));
        const QRect grown = sheet->frameGeometry();
        EXPECT_TRUE(available.contains(grown))
            << grown.x() << "," << grown.y() << " " << grown.width() << "x" << grown.height();
        if (available.contains(grown.translated(0, before.center().y() - grown.center().y()))) {
            EXPECT_LE((grown.center() - before.center()).manhattanLength(), 2);
        }
        host.dismissViewController(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A list pushed onto a form's stack, longer than the form, grows the dialog to show all
// its rows (its last choice is never left below the dialog's edge with the screen to spare).
TEST_F(FormSheetTest, APushedListLongerThanTheFormGrowsTheDialog)
{
    auto* short_ = new VNListViewController({ "Format", "Sample Rate" });
    auto* stack = new VNNavigationController(short_);
    VNFormSheet* sheet = VNFormSheet::present(&host, stack);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->focusWidget() != nullptr; }, 30000));
    const int before = sheet->height();

    QVariantList rates;
    for (int rate : { 0, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000 })
        rates << QString("%1 Hz").arg(rate);
    auto* list = new VNListViewController(rates);
    stack->pushViewController(list, false);
    VNTableView* table = list->tableView();
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->verticalScrollBar()->maximum() == 0; }, 30000))
        << "rows left to scroll: " << table->verticalScrollBar()->maximum();
    EXPECT_GT(sheet->height(), before);
}

namespace {

// Counts the times a window leaves the screen.
class Hides : public QObject {
public:
    explicit Hides(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Hide;
        return false;
    }
};

} // namespace

// An alert raised over a dialog that goes first (a form whose screen is dismissed, an alert
// answered first) stays on the screen where it is, never taken off and put back (a window
// manager may leave it unmapped then), and keeps the keys; its owner, hidden, goes once the
// alert is answered, and the keyboard goes back to the window beneath.
TEST_F(FormSheetTest, AnAlertOverADialogThatGoesStaysUpUntilAnswered)
{
    struct Owner {
        const char* name;
        std::function<QWidget*()> show; // the dialog, shown and active
        std::function<void(QWidget*)> close;
    };
    const Owner owners[] = {
        { "a form", [&]() -> QWidget* { return present({}); }, [&](QWidget*) { host.dismissViewController(false); } },
        { "an alert",
            [&]() -> QWidget* {
                auto* first = new VNBlockAlertView("Export Done", "In Documents.", nullptr, "OK", {});
                first->show(nullptr);
                return first;
            },
            [&](QWidget* alert) { static_cast<VNAlertView*>(alert)->dismissWithClickedButtonIndex(0); } },
    };
    for (const Owner& k : owners) {
        SCOPED_TRACE(k.name);
        host.view()->activateWindow();
        QPointer<QWidget> owner(k.show());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == owner; }, 30000));
        int answer = -1;
        auto* alert = new VNBlockAlertView("Save As...", "Save the session?", nullptr, "Cancel", { "Save" });
        alert->show([&](int index) { answer = index; });
        QPointer<VNAlertView> shown(alert);
        ASSERT_EQ(alert->parentWidget(), owner.data()) << "the alert is raised over the dialog";
        Hides hides(alert);

        k.close(owner);
        // What the closing posted (a deletion, a check of what is still over the dialog) runs.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(owner) << "the dialog went while an alert over it showed";
        EXPECT_FALSE(owner->isVisible());
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(hides.count, 0) << "the alert left the screen";
        EXPECT_EQ(QApplication::activeModalWidget(), alert);

        QTest::keyClick(alert, Qt::Key_Escape);
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !owner && !shown; }, 30000)) << "the dialog outlived its alert";
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == host.view(); }, 30000))
            << "the keyboard is not back in the window beneath";
    }
}
