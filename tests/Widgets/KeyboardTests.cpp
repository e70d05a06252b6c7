#include "WidgetTestSupport.h"

#include "ModalProgressView.h"
#include "SlidingModalViewController.h"
#include "VNAlertView.h"
#include "VNBlockAlertView.h"
#include "VNContextMenuKey.h"
#include "VNFormSheet.h"
#include "VNKeyboard.h"
#include "VNListViewController.h"
#include "VNPopoverController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

class KeyboardTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        VNKeyboard::install();
    }
    void TearDown() override
    {
        VNAlertView::setPresenter({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WidgetTest::TearDown();
    }
};

// A dialog of three buttons, a check box and two fields, one that acts on its Return (a
// comment posts) and one that does not.
struct Dialog {
    QDialog dialog;
    std::vector<QPushButton*> buttons;
    QCheckBox* check = new QCheckBox("Public");
    QLineEdit* acting = new QLineEdit;
    QLineEdit* plain = new QLineEdit;
    std::vector<std::string> pressed;

    explicit Dialog(int declared)
    {
        acting->setAccessibleName("Comment");
        plain->setAccessibleName("Tags");
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(acting);
        layout->addWidget(plain);
        layout->addWidget(check);
        QObject::connect(acting, &QLineEdit::returnPressed, [this] { pressed.push_back("field"); });
        QObject::connect(check, &QCheckBox::clicked, [this] { pressed.push_back("Public"); });
        for (const char* title : { "Log out", "Save", "Cancel" }) {
            auto* button = new QPushButton(title);
            QObject::connect(button, &QPushButton::clicked, [this, title] { pressed.push_back(title); });
            layout->addWidget(button);
            buttons.push_back(button);
        }
        if (declared >= 0)
            buttons[size_t(declared)]->setDefault(true);
    }
};

// A screen of three buttons in Tab order (First, Held, Next) and the field it names as its
// keyboard target, which comes last in Tab order.
class Targeted : public VNViewController {
public:
    QWidget* keyboardTarget() override { return target; }
    QPushButton* button(const char* title) const
    {
        for (QPushButton* b : buttons)
            if (b->text() == title)
                return b;
        return nullptr;
    }
    std::vector<QPointer<QPushButton>> buttons;
    QPointer<QLineEdit> target;

protected:
    QWidget* loadView() override
    {
        auto* root = new QWidget;
        auto* layout = new QVBoxLayout(root);
        for (const char* title : { "First", "Held", "Next" }) {
            auto* b = new QPushButton(title);
            // Held lies in a holder of its own, which a screen may disable as a whole.
            if (std::string(title) == "Held") {
                auto* holder = new QWidget;
                (new QVBoxLayout(holder))->addWidget(b);
                layout->addWidget(holder);
            } else {
                layout->addWidget(b);
            }
            buttons.emplace_back(b);
        }
        target = new QLineEdit;
        target->setAccessibleName("Target");
        layout->addWidget(target);
        return root;
    }
};

std::string describe(const QWidget* w)
{
    if (!w)
        return "nothing";
    if (auto* b = qobject_cast<const QPushButton*>(w))
        return b->text().toStdString();
    return w->accessibleName().isEmpty() ? w->metaObject()->className() : w->accessibleName().toStdString();
}

bool activate(QWidget* window)
{
    window->activateWindow();
    return QTest::qWaitFor([&] { return QApplication::activeWindow() == window; }, 30000);
}

// Takes every event of one type a widget gets, counting it.
class EventCounter : public QObject {
public:
    EventCounter(QWidget* watched, QEvent::Type type, std::function<void()> counted)
        : m_type(type)
        , m_counted(std::move(counted))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != m_type)
            return false;
        event->accept();
        m_counted();
        return true;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_counted;
};

// Waits until no button in `root` shows the pressed look of a click still to come (Return
// presses a button as a click does, pressed first, clicked once the look has shown).
bool clicksDone(QWidget* root)
{
    return QTest::qWaitFor(
        [root] {
            const QList<QAbstractButton*> buttons = root->findChildren<QAbstractButton*>();
            return std::none_of(buttons.begin(), buttons.end(), [](QAbstractButton* b) { return b->isDown(); });
        },
        5000);
}

// A list screen whose rows come later (read in the background), with a button beside them.
class LateRows : public VNViewController, public VNTableViewDataSource {
public:
    explicit LateRows(const char* button = "Refresh", bool destructive = false)
        : m_buttonTitle(button)
        , m_destructive(destructive)
    {
    }
    void fill(std::vector<QString> titles)
    {
        rows = std::move(titles);
        table->reloadData();
    }
    int numberOfRows(VNTableView*, int) override { return int(rows.size()); }
    VNTableViewCell* cellForRow(VNTableView*, VNIndexPath at) override
    {
        auto* cell = new VNTableViewCell;
        cell->textLabel()->setText(rows[size_t(at.row)]);
        cell->setAccessibleName(rows[size_t(at.row)]);
        return cell;
    }
    VNTableViewCell* row(int at) const { return table->cellForRow({ 0, at }); }

    std::vector<QString> rows;
    QPointer<VNTableView> table;
    QPointer<QPushButton> button;

protected:
    QWidget* loadView() override
    {
        auto* root = new QWidget;
        auto* layout = new QVBoxLayout(root);
        table = new VNTableView;
        table->setAccessibleName("Files");
        table->setDataSource(this);
        layout->addWidget(table);
        button = new QPushButton(m_buttonTitle);
        VNKeyboard::setDestructive(button, m_destructive);
        layout->addWidget(button);
        table->reloadData();
        return root;
    }

private:
    QString m_buttonTitle;
    bool m_destructive;
};

// A window 300 x 200 scrolling over a page 600 high, at whose y 300 an area 150 high scrolls
// over a panel 1200 x 500 with a button at its far corner.
struct NestedAreas {
    NestedAreas()
    {
        window.resize(300, 200);
        outer = new QScrollArea(&window);
        outer->setGeometry(window.rect());
        auto* page = new QWidget;
        page->resize(280, 600);
        start = new QPushButton("Start", page);
        start->move(4, 4);
        inner = new QScrollArea(page);
        inner->setGeometry(0, 300, 280, 150);
        auto* panel = new QWidget;
        panel->resize(1200, 500);
        far = new QPushButton("Far", panel);
        far->setGeometry(1100, 440, 60, 30);
        inner->setWidget(panel);
        outer->setWidget(page);
    }
    void scrollHome()
    {
        for (QScrollArea* area : { outer, inner }) {
            area->horizontalScrollBar()->setValue(0);
            area->verticalScrollBar()->setValue(0);
        }
    }
    bool farInSight() const
    {
        const QRect inInner(far->mapTo(inner->viewport(), QPoint(0, 0)), far->size());
        const QRect inOuter(far->mapTo(outer->viewport(), QPoint(0, 0)), far->size());
        return inner->viewport()->rect().contains(inInner) && outer->viewport()->rect().contains(inOuter);
    }
    bool scrolled() const
    {
        return outer->verticalScrollBar()->value() != 0 || inner->horizontalScrollBar()->value() != 0
            || inner->verticalScrollBar()->value() != 0;
    }

    QWidget window;
    QScrollArea* outer;
    QScrollArea* inner;
    QPushButton* start;
    QPushButton* far;
};

// What the kit reported as broken while `act` ran, then while `until` (by default the kit's
// check, asked once the application has handled what it was given) ran.
std::vector<std::string> breachesOf(
    const std::function<void()>& act, const std::function<void()>& until = [] { VNKeyboard::checkNow(); })
{
    ::testing::TestPartResultArray reported;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        act();
        until();
    }
    std::vector<std::string> breaches;
    for (int i = 0; i < reported.size(); ++i)
        breaches.emplace_back(reported.GetTestPartResult(i).message());
    return breaches;
}

} // namespace

// The control that holds the keyboard is disabled, hidden or deleted: the keyboard goes to
// the keyboard target of its place (a window, a keyboard scope in a window, a dialog), never
// to the next control in Tab order; also when it happens while the window is behind another,
// where the keyboard waits for the window's return.
TEST_F(KeyboardTest, AControlThatGoesUnderTheKeyboardHandsItToItsPlacesTarget)
{
    const std::vector<std::pair<const char*, std::function<void(QPushButton*)>>> ways = {
        { "disabled", [](QPushButton* b) { b->setEnabled(false); } },
        { "hidden", [](QPushButton* b) { b->hide(); } },
        { "deleted", [](QPushButton* b) { delete b; } },
        { "its holder disabled", [](QPushButton* b) { b->parentWidget()->setEnabled(false); } },
    };
    for (const char* place : { "window", "scope", "dialog" })
        for (const bool behind : { false, true })
            for (const auto& [way, go] : ways) {
                SCOPED_TRACE(std::string(place) + ", " + way + (behind ? ", behind another window" : ""));
                Targeted screen;
                std::unique_ptr<QWidget> window;
                if (std::string(place) == "window") {
                    window.reset(screen.view());
                } else if (std::string(place) == "scope") {
                    // Beside the scope, the window's own controls, and a target of its own.
                    window = std::make_unique<QWidget>();
                    auto* layout = new QVBoxLayout(window.get());
                    layout->addWidget(new QPushButton("Outside"));
                    auto* scope = new VNKeyboardScope(window.get());
                    (new QVBoxLayout(scope))->addWidget(screen.view());
                    layout->addWidget(scope);
                    auto* outer = new QLineEdit;
                    layout->addWidget(outer);
                    VNKeyboard::setTargetOf(window.get(), [outer] { return outer; });
                } else {
                    window = std::make_unique<QDialog>();
                    (new QVBoxLayout(window.get()))->addWidget(screen.view());
                }
                window->show();
                ASSERT_TRUE(activate(window.get()));
                QPointer<QPushButton> held = screen.button("Held");
                held->setFocus(Qt::TabFocusReason);
                ASSERT_EQ(QApplication::focusWidget(), held.data());
                QWidget other;
                if (behind) {
                    other.show();
                    ASSERT_TRUE(activate(&other));
                }
                go(held);
                if (behind) {
                    VNKeyboard::checkNow(); // what the kit does while the window is behind
                    ASSERT_TRUE(activate(window.get()));
                }
                EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == screen.target; }, 30000))
                    << "the keyboard is on " << describe(QApplication::focusWidget());
                if (window.get() == screen.view())
                    window.release(); // the screen deletes its view
            }
}

// Every window and scope has a keyboard target: the one it names, else the one the screen at
// its root names, else its first control; one that cannot take the keyboard now (disabled)
// leaves the choice to the kit's rule.
TEST_F(KeyboardTest, APlacesTargetIsTheOneItNamesElseItsScreensElseItsFirstControl)
{
    Targeted screen;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* bare = new QWidget;
    (new QVBoxLayout(bare))->addWidget(screen.view());
    layout->addWidget(bare);
    window.show();
    EXPECT_EQ(VNKeyboard::targetOf(&window), screen.target.data()) << "the screen at the window's root names it";
    screen.target->setEnabled(false);
    EXPECT_EQ(VNKeyboard::targetOf(&window), screen.button("First")) << "by the kit's rule";
    auto* named = new QPushButton("Named", &window);
    layout->addWidget(named);
    named->show();
    VNKeyboard::setTargetOf(&window, [named] { return named; });
    EXPECT_EQ(VNKeyboard::targetOf(&window), named);
    EXPECT_EQ(VNKeyboard::placeOf(named), &window);
}

// Where a screen's keyboard starts, by the kit's rule: its first usable row (a table's, any
// item view's; in a list of choices the checked one), else the view when it answers keys of
// its own under a name, else its first field, else its first other control; never a
// container.
TEST_F(KeyboardTest, AScreenStartsOnItsFirstRowElseFieldElseButtonNeverAContainer)
{
    struct Case {
        const char* what;
        // Builds the screen's view; answers where its keyboard should start.
        std::function<QWidget*(QWidget* root)> build;
    };
    std::vector<std::unique_ptr<VNViewController>> screens;
    auto list = [&](QWidget* root, QVariantList items, size_t checked) {
        auto* choices = new VNListViewController(std::move(items));
        choices->setSelectedItemIndex(checked);
        root->layout()->addWidget(choices->view());
        screens.emplace_back(choices);
        return choices->tableView();
    };
    const Case cases[] = {
        { "a table after a button and a field",
            [&](QWidget* root) {
                root->layout()->addWidget(new QPushButton("Add"));
                root->layout()->addWidget(new QLineEdit);
                VNTableView* table = list(root, { "Alpha", "Beta" }, VNListViewController::kNotFound);
                return static_cast<QWidget*>(table->cellForRow({ 0, 0 }));
            } },
        { "a list of choices",
            [&](QWidget* root) {
                return static_cast<QWidget*>(
                    list(root, { "8000 Hz", "44100 Hz", "48000 Hz" }, 1)->cellForRow({ 0, 1 }));
            } },
        { "a plain item view after a button",
            [](QWidget* root) {
                root->layout()->addWidget(new QPushButton("Done"));
                auto* items = new QListWidget;
                items->addItems({ "News", "Featured" });
                root->layout()->addWidget(items);
                return static_cast<QWidget*>(items);
            } },
        { "a field after a button in a scroll area",
            [](QWidget* root) {
                auto* scroll = new QScrollArea;
                scroll->setWidget(new QPushButton("Sign In"));
                root->layout()->addWidget(scroll);
                auto* field = new QLineEdit;
                root->layout()->addWidget(field);
                return static_cast<QWidget*>(field);
            } },
        { "a button in a scroll area",
            [](QWidget* root) {
                auto* scroll = new QScrollArea;
                scroll->setWidgetResizable(true);
                auto* button = new QPushButton("Sign In");
                scroll->setWidget(button);
                root->layout()->addWidget(scroll);
                return static_cast<QWidget*>(button);
            } },
        { "a view of its own keys",
            [](QWidget* root) {
                root->setFocusPolicy(Qt::ClickFocus);
                root->setAccessibleName("Metronome");
                root->layout()->addWidget(new QLineEdit);
                return root;
            } },
        { "containers only",
            [](QWidget* root) {
                root->setFocusPolicy(Qt::StrongFocus); // but nameless
                root->layout()->addWidget(new QScrollArea);
                return static_cast<QWidget*>(nullptr);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The screen's view, in a window as a presenter shows it.
        QWidget window;
        auto* root = new QWidget;
        (new QVBoxLayout(&window))->addWidget(root);
        new QVBoxLayout(root);
        QWidget* expected = c.build(root);
        window.show();
        EXPECT_EQ(VNKeyboard::firstControl(root), expected)
            << "found " << describe(VNKeyboard::firstControl(root)) << ", not " << describe(expected);
        screens.clear();
    }
}

// Down in a text field over a list (a search over the kits) goes to the list's first row; in
// a field followed by anything else it does nothing of the kind.
TEST_F(KeyboardTest, DownGoesFromASearchFieldIntoTheListUnderIt)
{
    for (const char* under : { "table", "item view", "button" }) {
        SCOPED_TRACE(under);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* search = new QLineEdit;
        layout->addWidget(search);
        QWidget* expected = search;
        std::unique_ptr<VNListViewController> kits;
        if (std::string(under) == "table") {
            kits = std::make_unique<VNListViewController>(QVariantList { "Drums", "Keys" });
            kits->setSelectedItemIndex(1);
            layout->addWidget(kits->view());
            expected = kits->tableView()->cellForRow({ 0, 0 });
        } else if (std::string(under) == "item view") {
            auto* items = new QListWidget;
            items->addItems({ "Drums", "Keys" });
            layout->addWidget(items);
            expected = items;
        } else {
            layout->addWidget(new QPushButton("Add"));
        }
        window.show();
        ASSERT_TRUE(activate(&window));
        search->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(search, Qt::Key_Down);
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << "the keyboard is on " << describe(QApplication::focusWidget());
        if (auto* items = qobject_cast<QListWidget*>(expected)) {
            EXPECT_EQ(items->currentRow(), 0);
        }
    }
}

// A row deleted under the keyboard hands it to the row that takes its place, else the one
// before, as a desktop list does.
TEST_F(KeyboardTest, ADeletedRowHandsTheKeyboardToTheRowInItsPlace)
{
    VNListViewController kits({ "Drums", "Keys", "Synth" });
    QWidget window;
    (new QVBoxLayout(&window))->addWidget(kits.view());
    window.show();
    ASSERT_TRUE(activate(&window));
    VNTableView* table = kits.tableView();
    QPointer<VNTableViewCell> synth = table->cellForRow({ 0, 2 });
    QPointer<VNTableViewCell> drums = table->cellForRow({ 0, 0 });
    table->cellForRow({ 0, 1 })->setFocus(Qt::TabFocusReason);
    table->deleteRow({ 0, 1 });
    EXPECT_EQ(QApplication::focusWidget(), synth.data());
    table->deleteRow({ 0, 1 });
    EXPECT_EQ(QApplication::focusWidget(), drums.data()) << "the last row gives it to the one before";
}

// Every overlay hands the keyboard back to where it was when it came; when that control went
// meanwhile, to the keyboard target of the window it returns to, never to that window's first
// control.
TEST_F(KeyboardTest, AHandBackWhosePlaceIsGoneGoesToTheWindowsTarget)
{
    struct Kind {
        const char* what;
        // Shows the overlay over the host's window; answers how it goes.
        std::function<std::function<void()>(Targeted& host)> show;
    };
    VNAlertView::setPresenter([](VNAlertView* alert) { alert->open(); });
    const Kind kinds[] = {
        { "an alert",
            [](Targeted&) {
                auto* alert = new VNBlockAlertView("Sharing complete", "Uploaded.", nullptr, "OK", {});
                alert->show([](int) {});
                QPointer<VNAlertView> shown(alert);
                return std::function<void()>([shown] {
                    if (shown)
                        shown->reject();
                });
            } },
        { "a popover",
            [](Targeted& host) {
                auto popover = VNPopoverController::create(new Targeted);
                popover->presentPopoverFromRect({ 10, 10, 20, 20 }, host.view(), VNPopoverController::ArrowAny, false);
                return std::function<void()>([popover] { popover->dismissPopoverAnimated(false); });
            } },
        { "a sliding panel",
            [](Targeted& host) {
                QPointer<SlidingModalViewController> slider = SlidingModalViewController::controller();
                slider->setPresentingViewController(&host);
                slider->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
                slider->presentModalViewController(new Targeted, false);
                return std::function<void()>([slider] {
                    if (slider)
                        slider->dismissModalViewControllerAnimated(false);
                });
            } },
        { "a progress view",
            [](Targeted& host) {
                QPointer<ModalProgressView> progress = ModalProgressView::progressView();
                progress->presentInView(host.view());
                return std::function<void()>([progress] {
                    if (progress)
                        progress->dismiss();
                });
            } },
        { "a form",
            [](Targeted& host) {
                VNFormSheet::present(&host, new Targeted);
                return std::function<void()>([&host] { host.dismissViewController(false); });
            } },
        { "a window of its own",
            [](Targeted& host) {
                auto* tool = new Targeted;
                tool->showAsWindow(host.view());
                QPointer<QWidget> window = tool->view();
                return std::function<void()>([window] {
                    if (window)
                        window->close();
                });
            } },
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        Targeted host;
        host.view()->resize(600, 400);
        host.view()->show();
        ASSERT_TRUE(activate(host.view()));
        QPointer<QPushButton> held = host.button("Held");
        held->setFocus(Qt::TabFocusReason);
        const std::function<void()> close = kind.show(host);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !held->hasFocus(); }, 5000))
            << "the overlay did not take the keyboard";
        delete held.data();
        close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == host.target; }, 30000))
            << "the keyboard is on " << describe(QApplication::focusWidget());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Every button of a dialog had the keyboard in turn: none became a default by that, and
// Return then presses the button the keyboard is on (a check box too), else the one declared
// default, else nothing; a field's Return does the field's action and goes no further.
TEST_F(KeyboardTest, ReturnPressesTheChosenButtonOrTheDeclaredDefaultOnly)
{
    struct Case {
        int declared; // -1: none
        const char* on; // "field", "plain" or a button's title
        std::vector<std::string> pressed;
    };
    const Case cases[] = {
        { -1, "field", { "field" } },
        { 1, "field", { "field" } },
        { -1, "plain", {} },
        { 1, "plain", { "Save" } },
        { -1, "Cancel", { "Cancel" } },
        { 1, "Log out", { "Log out" } },
        { 1, "Cancel", { "Cancel" } },
        { -1, "Public", { "Public" } },
        { 1, "Public", { "Public" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.declared) + " " + c.on);
        Dialog d(c.declared);
        d.dialog.show();
        d.dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d.dialog));
        for (QPushButton* button : d.buttons) {
            button->setFocus(Qt::TabFocusReason);
            for (size_t i = 0; i < d.buttons.size(); ++i)
                EXPECT_EQ(d.buttons[i]->isDefault(), int(i) == c.declared)
                    << d.buttons[i]->text().toStdString() << " while " << button->text().toStdString() << " had it";
        }
        QWidget* on = std::string(c.on) == "field" ? static_cast<QWidget*>(d.acting)
            : std::string(c.on) == "plain"         ? static_cast<QWidget*>(d.plain)
            : std::string(c.on) == "Public"        ? static_cast<QWidget*>(d.check)
                                                   : nullptr;
        for (QPushButton* button : d.buttons)
            if (button->text() == c.on)
                on = button;
        on->setFocus(Qt::TabFocusReason);
        QTest::keyClick(on, Qt::Key_Return);
        ASSERT_TRUE(clicksDone(&d.dialog));
        EXPECT_EQ(d.pressed, c.pressed);
    }
}

// The desktop handed the keyboard to the window behind an alert (a click on it): keys typed
// there reach nothing of the window (not a shortcut of a widget nor of the window, not its
// focused button), and the alert takes the keyboard back on its default button, typed into
// or not, where Escape closes it (as its Cancel) and Return presses its default. Keys go the
// platform's way, to the window that has the keyboard, as Qt's modality sees them.
TEST_F(KeyboardTest, KeysOfAWindowBehindAnAlertAreTheAlerts)
{
    QWidget window;
    auto* inside = new QPushButton("Session", &window);
    int closed = 0;
    int recorded = 0;
    int pressed = 0;
    QObject::connect(inside, &QPushButton::clicked, [&] { ++pressed; });
    auto* done = new QAction(&window);
    done->setShortcut(Qt::Key_Escape);
    done->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(done, &QAction::triggered, [&] { ++closed; });
    window.addAction(done);
    auto* record = new QAction(&window);
    record->setShortcut(Qt::Key_R);
    QObject::connect(record, &QAction::triggered, [&] { ++recorded; });
    window.addAction(record);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto type = [](Qt::Key key) {
        QTest::keyClick(QGuiApplication::focusWindow(), key);
        for (QWidget* top : QApplication::topLevelWidgets())
            ASSERT_TRUE(clicksDone(top));
        VNKeyboard::checkNow(); // the dialog asked for, once the key is through
    };
    for (const Qt::Key key : { Qt::Key_Escape, Qt::Key_Return }) {
        SCOPED_TRACE(key == Qt::Key_Escape ? "Escape" : "Return");
        inside->setFocus(Qt::OtherFocusReason);
        int answer = -1;
        VNAlertView::setPresenter([](VNAlertView* alert) { alert->open(); });
        auto* alert = new VNBlockAlertView("Oops!", "No connection.", nullptr, "Cancel", { "Retry" });
        alert->show([&](int index) { answer = index; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == alert->buttonAtIndex(1); }, 30000))
            << "the alert has the keyboard on its default button";
        for (const Qt::Key behind : { Qt::Key_R, Qt::Key_Return, Qt::Key_Escape }) {
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
            ASSERT_EQ(QApplication::focusWidget(), inside);
            type(behind);
        }
        EXPECT_EQ(closed, 0) << "Escape reached the window behind the alert";
        EXPECT_EQ(recorded, 0) << "a shortcut of the window behind the alert fired";
        EXPECT_EQ(pressed, 0) << "Return pressed the button behind the alert";
        EXPECT_EQ(answer, -1) << "keys typed behind the alert answered it";
        // Handed to the window once more, with no key typed there.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 30000));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return QApplication::activeWindow() == alert && QApplication::focusWidget() == alert->buttonAtIndex(1);
            },
            30000))
            << "the alert did not take the keyboard back";
        type(key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer >= 0; }, 30000));
        EXPECT_EQ(answer, key == Qt::Key_Escape ? 0 : 1);
        EXPECT_EQ(closed, 0) << "Escape reached the window behind the alert";
        // Closed, the alert gives the keyboard back to where it was.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == inside; }, 30000));
    }
    ASSERT_EQ(QGuiApplication::focusWindow(), window.windowHandle());
    type(Qt::Key_Escape);
    EXPECT_EQ(closed, 1) << "without an alert, Escape is the window's again";
    type(Qt::Key_R);
    EXPECT_EQ(recorded, 1) << "without an alert, R is the window's again";
    type(Qt::Key_Return);
    EXPECT_EQ(pressed, 1) << "without an alert, Return presses the window's button again";
}

// The kit looks at the keyboard once the application has handled its events, in every test:
// a control the user cannot see or use holding it is reported, with where it was and what
// covered it; a control that signs out holding it is reported only when the kit or a screen
// put it there, not the user.
TEST_F(KeyboardTest, TheKitReportsTheKeyboardWhereTheUserCannotSeeIt)
{
    struct Case {
        const char* what;
        // Puts the keyboard somewhere in the window; the part of the report to expect, or
        // nothing when the place is a sound one.
        std::function<void(QWidget& window, QVBoxLayout* layout)> act;
        const char* reported;
    };
    const auto namelessField = [](QWidget&, QVBoxLayout* layout) {
        auto* field = new QLineEdit;
        layout->addWidget(field);
        field->show();
        field->setFocus(Qt::OtherFocusReason);
    };
    const Case cases[] = {
        { "a named button",
            [](QWidget&, QVBoxLayout* layout) {
                auto* button = new QPushButton("Play");
                layout->addWidget(button);
                button->show();
                button->setFocus(Qt::OtherFocusReason);
            },
            nullptr },
        { "a field without a name", namelessField, "has no name" },
        // Reported again in the next case, though it breaks the rule the same way.
        { "a field without a name, in the next window alike", namelessField, "has no name" },
        { "a stack of pages",
            [](QWidget&, QVBoxLayout* layout) {
                auto* pages = new QStackedWidget;
                pages->setAccessibleName("Pages");
                pages->setFocusPolicy(Qt::StrongFocus);
                layout->addWidget(pages);
                pages->show();
                pages->setFocus(Qt::OtherFocusReason);
            },
            "only holds others" },
        { "a button under a scope shown over it",
            [](QWidget& window, QVBoxLayout* layout) {
                auto* button = new QPushButton("Session");
                layout->addWidget(button);
                button->show();
                auto* scope = new VNKeyboardScope(&window);
                scope->setGeometry(window.rect());
                scope->show();
                button->setFocus(Qt::OtherFocusReason);
            },
            "under VNKeyboardScope" },
        { "a place without a control or a name, over the window",
            [](QWidget& window, QVBoxLayout*) {
                auto* scope = new VNKeyboardScope(&window);
                scope->setGeometry(window.rect());
                scope->show();
                VNKeyboard::enter(scope);
            },
            "has no name" },
        { "a control that signs out, put there by the screen",
            [](QWidget&, QVBoxLayout* layout) {
                auto* unlink = new QPushButton("Unlink");
                VNKeyboard::setDestructive(unlink);
                layout->addWidget(unlink);
                unlink->show();
                unlink->setFocus(Qt::OtherFocusReason);
            },
            "signs out, unlinks or deletes" },
        { "a control that signs out, tabbed to by the user",
            [](QWidget&, QVBoxLayout* layout) {
                auto* unlink = new QPushButton("Unlink");
                VNKeyboard::setDestructive(unlink);
                layout->addWidget(unlink);
                unlink->show();
                unlink->setFocus(Qt::TabFocusReason);
            },
            nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.setWindowTitle("Main");
        window.resize(300, 200);
        auto* layout = new QVBoxLayout(&window);
        auto* start = new QPushButton("Start");
        layout->addWidget(start);
        window.show();
        ASSERT_TRUE(activate(&window));
        // The user's own place for the keyboard (the kit would mend one it put there itself).
        start->clearFocus();
        start->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(VNKeyboard::checkNow().isEmpty());
        const std::vector<std::string> breaches = breachesOf([&] { c.act(window, layout); });
        if (!c.reported) {
            EXPECT_TRUE(breaches.empty()) << breaches.front();
            continue;
        }
        ASSERT_EQ(breaches.size(), 1u);
        EXPECT_NE(breaches.front().find(c.reported), std::string::npos) << breaches.front();
        EXPECT_NE(breaches.front().find("in the window \"Main\""), std::string::npos) << breaches.front();
        // A sound place again: nothing more to report.
        EXPECT_TRUE(breachesOf([&] {
            for (QObject* o : window.children())
                if (auto* scope = dynamic_cast<VNKeyboardScope*>(o))
                    scope->hide();
            start->setFocus(Qt::TabFocusReason);
        }).empty());
    }
}

// An alert raised while a progress overlay covered an open popover, answered after the
// overlay went: its place is gone, and the keyboard goes to the topmost place still shown in
// the window, the popover's row, never to the window's target behind the popover.
TEST_F(KeyboardTest, AHandBackWhosePlaceIsGoneGoesToTheTopmostPlaceStillShown)
{
    VNAlertView::setPresenter([](VNAlertView* alert) { alert->open(); });
    for (const bool overlayFirst : { true, false }) {
        SCOPED_TRACE(overlayFirst ? "the overlay goes while the alert shows" : "the overlay goes after the alert");
        Targeted host;
        host.view()->resize(600, 400);
        host.view()->show();
        ASSERT_TRUE(activate(host.view()));
        host.button("Held")->setFocus(Qt::TabFocusReason);
        auto* documents = new VNListViewController({ "Loop.wav", "Take.wav" });
        auto popover = VNPopoverController::create(documents);
        popover->presentPopoverFromRect({ 10, 10, 20, 20 }, host.view(), VNPopoverController::ArrowAny, false);
        QPointer<VNTableViewCell> row = documents->tableView()->cellForRow({ 0, 0 });
        ASSERT_EQ(QApplication::focusWidget(), row.data());
        QPointer<ModalProgressView> progress = ModalProgressView::progressView();
        progress->presentInView(host.view());
        EXPECT_EQ(QApplication::focusWidget(), progress.data()) << "the overlay holds it, under its name";
        auto* alert = new VNBlockAlertView("Import Failed", "Loop.wav is not a sound file.", nullptr, "OK", {});
        alert->show([](int) {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == alert; }, 30000));
        if (overlayFirst)
            progress->dismiss();
        alert->reject();
        if (!overlayFirst)
            progress->dismiss();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == row.data(); }, 30000))
            << "the keyboard is on " << describe(QApplication::focusWidget());
        popover->dismissPopoverAnimated(false);
        EXPECT_EQ(QApplication::focusWidget(), host.button("Held")) << "the popover gives it back where it was";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A form that closes while work it started covers its window (a session opened from the
// Open form): the keyboard goes to the overlay, which holds it itself having nothing to press,
// never to the window's target under it; once the overlay goes, back to where it was.
TEST_F(KeyboardTest, AHandBackUnderAnOverlayWithNothingToPressStaysOnTheOverlay)
{
    Targeted host;
    host.view()->resize(600, 400);
    host.view()->show();
    ASSERT_TRUE(activate(host.view()));
    host.button("Held")->setFocus(Qt::TabFocusReason);
    VNFormSheet* sheet = VNFormSheet::present(&host, new Targeted);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == sheet; }, 30000));
    QPointer<ModalProgressView> progress = ModalProgressView::progressView();
    progress->presentInView(host.view());
    host.dismissViewController(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == progress.data(); }, 30000))
        << "the keyboard is on " << describe(QApplication::focusWidget());
    progress->dismiss();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == host.button("Held"); }, 30000))
        << "the keyboard is on " << describe(QApplication::focusWidget());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Where the kit put the keyboard by default, it follows the place: rows that come after the
// screen showed take it from the empty list, and a control disabled for a while gets it back
// when enabled again, unless the user moved it, clicked or typed meanwhile.
TEST_F(KeyboardTest, TheKeyboardFollowsThePlaceWhileItRestsWhereTheKitPutIt)
{
    struct Case {
        const char* what;
        // Done between the screen showing and its rows coming, and while they are disabled.
        std::function<void(LateRows&screen)> beforeRows, whileDisabled;
        bool follows;
    };
    const auto nothing = [](LateRows&) {};
    const auto click = [](LateRows& screen) { QTest::mouseClick(screen.button, Qt::LeftButton); };
    const Case cases[] = {
        { "nothing", nothing, nothing, true },
        { "the user tabbed to the button, then clicked it",
            [](LateRows&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); }, click, false },
        { "the user clicked the button", click, click, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Targeted host;
        host.view()->resize(600, 400);
        host.view()->show();
        ASSERT_TRUE(activate(host.view()));
        auto* screen = new LateRows;
        auto popover = VNPopoverController::create(screen);
        popover->presentPopoverFromRect({ 10, 10, 20, 20 }, host.view(), VNPopoverController::ArrowAny, false);
        EXPECT_EQ(QApplication::focusWidget(), screen->table.data()) << "the empty list holds it, under its name";
        c.beforeRows(*screen);
        screen->fill({ "Drums", "Keys", "Synth" });
        VNKeyboard::checkNow();
        QWidget* expected = c.follows ? static_cast<QWidget*>(screen->row(0)) : screen->button.data();
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << "rows came; the keyboard is on " << describe(QApplication::focusWidget());

        // Disabled while it works (a download), the list hands the keyboard to the button, and
        // gets it back on the row that had it when enabled again.
        screen->row(2)->setFocus(Qt::TabFocusReason);
        screen->table->setEnabled(false);
        VNKeyboard::checkNow();
        EXPECT_EQ(QApplication::focusWidget(), screen->button.data());
        c.whileDisabled(*screen);
        screen->table->setEnabled(true);
        VNKeyboard::checkNow();
        expected = c.follows ? static_cast<QWidget*>(screen->row(2)) : screen->button.data();
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << "enabled again; the keyboard is on " << describe(QApplication::focusWidget());
        popover->dismissPopoverAnimated(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A control that signs out, unlinks or deletes is never where the keyboard lands by itself:
// not as a screen's first control, not as a target a screen names, not as the stand-in for a
// row disabled for a while.
TEST_F(KeyboardTest, TheKeyboardNeverLandsByItselfOnAControlThatSignsOut)
{
    Targeted host;
    host.view()->resize(600, 400);
    host.view()->show();
    ASSERT_TRUE(activate(host.view()));
    auto* screen = new LateRows("Unlink", true);
    auto popover = VNPopoverController::create(screen);
    popover->presentPopoverFromRect({ 10, 10, 20, 20 }, host.view(), VNPopoverController::ArrowAny, false);
    EXPECT_EQ(QApplication::focusWidget(), screen->table.data());
    EXPECT_EQ(VNKeyboard::firstControl(screen->view()), screen->table.data());
    VNKeyboard::setTargetOf(popover->view(), [screen] { return screen->button.data(); });
    EXPECT_EQ(VNKeyboard::targetOf(popover->view()), screen->table.data()) << "a named one is passed over too";
    screen->fill({ "Take.wav" });
    screen->table->setEnabled(false);
    VNKeyboard::checkNow();
    EXPECT_NE(QApplication::focusWidget(), screen->button.data());
    popover->dismissPopoverAnimated(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A button the user chose as a sign-in that becomes a sign-out (the sign-in went through) is
// not where the keyboard stays or comes back: it goes to the screen's target, whether the
// button held the keyboard then, had it taken while disabled, or was left under a place
// that closes. A sign-out the user chose as such gets the keyboard back from an alert.
TEST_F(KeyboardTest, ASignInThatBecomesASignOutLetsTheKeyboardGo)
{
    struct Case {
        const char* what;
        std::function<void(LateRows&, QPushButton&)> signIn;
        bool chosenAsSignOut;
    };
    const auto becomeSignOut = [](QPushButton& button) {
        button.setText("Log out");
        VNKeyboard::setDestructive(&button);
    };
    const auto withAlert = [](const std::function<void()>& meanwhile) {
        VNAlertView::setPresenter([](VNAlertView* alert) { alert->open(); });
        auto* alert = new VNBlockAlertView("Sign in", "Signing in.", nullptr, "OK", {});
        alert->show([](int) {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == alert->buttonAtIndex(0); }, 30000));
        meanwhile();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        VNKeyboard::checkNow();
    };
    const Case cases[] = {
        { "while it holds the keyboard", [&](LateRows&, QPushButton& b) { becomeSignOut(b); }, false },
        { "while disabled, waiting",
            [&](LateRows&, QPushButton& b) {
                b.setEnabled(false);
                VNKeyboard::checkNow();
                becomeSignOut(b);
                b.setEnabled(true);
            },
            false },
        { "while an alert covers it", [&](LateRows&, QPushButton& b) { withAlert([&] { becomeSignOut(b); }); }, false },
        { "chosen as a sign-out, then an alert",
            [&](LateRows&, QPushButton& b) {
                becomeSignOut(b);
                QTest::mouseClick(&b, Qt::LeftButton);
                ASSERT_TRUE(b.hasFocus());
                withAlert([] {});
            },
            true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Targeted host;
        host.view()->resize(600, 400);
        host.view()->show();
        ASSERT_TRUE(activate(host.view()));
        auto* screen = new LateRows("Get started now");
        auto popover = VNPopoverController::create(screen);
        popover->presentPopoverFromRect({ 10, 10, 20, 20 }, host.view(), VNPopoverController::ArrowAny, false);
        screen->fill({ "Featured" });
        VNKeyboard::checkNow();
        screen->button->setFocus(Qt::TabFocusReason);
        c.signIn(*screen, *screen->button);
        if (HasFatalFailure())
            return;
        QWidget* expected = c.chosenAsSignOut ? static_cast<QWidget*>(screen->button.data()) : screen->row(0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == expected; }, 30000))
            << "the keyboard is on " << describe(QApplication::focusWidget());
        popover->dismissPopoverAnimated(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Tab and Shift+Tab pass over what only holds others (it would take the keyboard, draw no
// focus and take no key), in a window and in a place over it.
TEST_F(KeyboardTest, TabPassesOverWhatOnlyHoldsOthers)
{
    for (const bool inScope : { false, true }) {
        SCOPED_TRACE(inScope ? "in a scope" : "in a window");
        QWidget window;
        auto* outer = new QVBoxLayout(&window);
        QWidget* place = &window;
        if (inScope) {
            place = new VNKeyboardScope;
            outer->addWidget(place);
        }
        auto* layout = inScope ? new QVBoxLayout(place) : outer;
        auto* first = new QPushButton("First");
        auto* holder = new QWidget;
        holder->setFocusPolicy(Qt::StrongFocus);
        auto* last = new QPushButton("Last");
        layout->addWidget(first);
        layout->addWidget(holder);
        layout->addWidget(last);
        window.show();
        ASSERT_TRUE(activate(&window));
        first->setFocus(Qt::TabFocusReason);
        QTest::keyClick(first, Qt::Key_Tab);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == last; }, 30000))
            << "Tab stopped on " << describe(QApplication::focusWidget());
        QTest::keyClick(last, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == first; }, 30000))
            << "Shift+Tab stopped on " << describe(QApplication::focusWidget());
    }
}

// A control that takes the keyboard inside scroll areas is scrolled into view in every area
// around it, the innermost first, however it came there; one that a click gives the keyboard,
// or a window's return, stays put (a drag must not jump under a press).
TEST_F(KeyboardTest, TheControlThatTakesTheKeyboardComesIntoSightThroughEveryScrollArea)
{
    NestedAreas areas;
    areas.window.show();
    ASSERT_TRUE(activate(&areas.window));
    const std::pair<Qt::FocusReason, bool> cases[]
        = { { Qt::TabFocusReason, true }, { Qt::BacktabFocusReason, true }, { Qt::ShortcutFocusReason, true },
              { Qt::OtherFocusReason, true }, { Qt::MouseFocusReason, false }, { Qt::ActiveWindowFocusReason, false } };
    for (const auto& [reason, shows] : cases) {
        SCOPED_TRACE(int(reason));
        areas.start->setFocus(Qt::MouseFocusReason);
        areas.scrollHome();
        ASSERT_FALSE(areas.farInSight());
        areas.far->setFocus(reason);
        ASSERT_TRUE(areas.far->hasFocus());
        EXPECT_EQ(areas.farInSight(), shows);
        EXPECT_EQ(areas.scrolled(), shows);
    }
}

// Each breach is reported as it comes, also one that reads as the one before it (another field
// without a name), and one that stays while something else keeps changing (a meter, a playing
// timeline), which the kit never sees twice with nothing changed in between.
TEST_F(KeyboardTest, EveryBreachIsReportedEvenOneLikeTheLastOrAmidChanges)
{
    QWidget window;
    window.setWindowTitle("Main");
    auto* layout = new QVBoxLayout(&window);
    auto* start = new QPushButton("Start");
    auto* meter = new QPushButton("Meter");
    auto* first = new QLineEdit;
    auto* second = new QLineEdit;
    for (QWidget* w : std::initializer_list<QWidget*> { start, meter, first, second })
        layout->addWidget(w);
    window.show();
    ASSERT_TRUE(activate(&window));
    start->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(VNKeyboard::checkNow().isEmpty());
    for (QLineEdit* field : { first, second }) {
        const std::vector<std::string> breaches = breachesOf([field] { field->setFocus(Qt::TabFocusReason); });
        ASSERT_EQ(breaches.size(), 1u) << (field == first ? "the first field" : "the second field");
        EXPECT_NE(breaches.front().find("has no name"), std::string::npos) << breaches.front();
    }
    EXPECT_TRUE(breachesOf([] {}).empty()) << "a breach that stands is reported once";

    start->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(VNKeyboard::checkNow().isEmpty());
    int changes = 0;
    QTimer blinking;
    QObject::connect(&blinking, &QTimer::timeout, [&] {
        meter->setEnabled(!meter->isEnabled());
        ++changes;
    });
    blinking.start(0);
    ::testing::TestPartResultArray reported;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        first->setFocus(Qt::TabFocusReason);
        // The kit's own check, not asked: it reports within a bounded time.
        static_cast<void>(QTest::qWaitFor([&] { return reported.size() > 0; }, 30000));
    }
    blinking.stop();
    ASSERT_EQ(reported.size(), 1) << "not reported while the meter kept changing (" << changes << " changes)";
    EXPECT_NE(std::string(reported.GetTestPartResult(0).message()).find("has no name"), std::string::npos);
    EXPECT_GT(changes, 1);
    start->setFocus(Qt::TabFocusReason);
}

// A key the user gives the place holding the keyboard makes it theirs, as a click does,
// whether the control gets it as a key or a shortcut bound to it or to what holds it takes it
// (the timeline's Down, Delete): a Play that gets the keyboard back once it is enabled again
// then leaves it there. A key of the whole window or application (Space) changes nothing.
TEST_F(KeyboardTest, AKeyGivenToThePlaceMakesItTheUsers)
{
    struct Case {
        const char* what;
        QKeySequence key;
        // Where the key is bound; none: it goes to the control itself.
        std::optional<Qt::ShortcutContext> context;
        bool onTheHolder;
        bool makesItTheUsers;
    };
    VNContextMenuKey::install();
    const QKeySequence menuKey(Qt::SHIFT | Qt::Key_F10);
    const Case cases[] = {
        { "a key the control takes", QKeySequence(Qt::Key_A), std::nullopt, false, true },
        { "the menu key, a menu of the control", menuKey, std::nullopt, false, true },
        { "a shortcut of the control", QKeySequence(Qt::Key_Delete), Qt::WidgetShortcut, false, true },
        { "a shortcut of what holds it", QKeySequence(Qt::Key_Down), Qt::WidgetWithChildrenShortcut, true, true },
        { "a shortcut of the window", QKeySequence(Qt::Key_Space), Qt::WindowShortcut, false, false },
        { "a shortcut of the application", QKeySequence(Qt::CTRL | Qt::Key_J), Qt::ApplicationShortcut, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* play = new QPushButton("Play");
        auto* portal = new QWidget;
        auto* timeline = new QWidget;
        timeline->setAccessibleName("Timeline");
        timeline->setFocusPolicy(Qt::StrongFocus);
        timeline->setMinimumSize(100, 50);
        (new QVBoxLayout(portal))->addWidget(timeline);
        layout->addWidget(play);
        layout->addWidget(portal);
        VNKeyboard::setTargetOf(&window, [timeline] { return timeline; });
        int triggered = 0;
        // The timeline's edit menu, as the Menu key opens it.
        EventCounter menus(timeline, QEvent::ContextMenu, [&] { ++triggered; });
        if (c.context) {
            auto* action = new QAction(&window);
            action->setShortcut(c.key);
            action->setShortcutContext(*c.context);
            QObject::connect(action, &QAction::triggered, [&] { ++triggered; });
            (c.onTheHolder                             ? portal
                    : *c.context == Qt::WidgetShortcut ? timeline
                                                       : static_cast<QWidget*>(&window))
                ->addAction(action);
        }
        window.show();
        ASSERT_TRUE(activate(&window));
        play->setFocus(Qt::TabFocusReason);
        play->setEnabled(false); // playing
        VNKeyboard::checkNow();
        ASSERT_EQ(QApplication::focusWidget(), timeline);
        QTest::keyClick(timeline, Qt::Key(c.key[0].key()), c.key[0].keyboardModifiers());
        if (c.context || c.key == menuKey) {
            ASSERT_EQ(triggered, 1) << "the shortcut or the menu did not answer";
        }
        play->setEnabled(true); // stopped
        VNKeyboard::checkNow();
        EXPECT_EQ(QApplication::focusWidget(), c.makesItTheUsers ? timeline : play)
            << "the keyboard is on " << describe(QApplication::focusWidget());
    }
}

// The row the user acted on (a file downloaded), disabled with its list while the work runs,
// gets the keyboard back when the list is enabled again, also when the control that held it
// meanwhile goes (the download's Cancel: Qt hands its keyboard on to the next control, when
// there is one, as by a Tab) and a place opens and closes over it at once (the import's
// progress, the failure's alert).
TEST_F(KeyboardTest, TheRowTheUserActedOnGetsTheKeyboardBackAfterTheWork)
{
    VNAlertView::setPresenter([](VNAlertView* alert) { alert->open(); });
    for (const bool nextControl : { false, true })
        for (const char* after : { "nothing", "a progress overlay", "an alert" }) {
            SCOPED_TRACE(std::string(after) + (nextControl ? ", a control after Cancel" : ""));
            Targeted host;
            host.view()->resize(600, 400);
            host.view()->show();
            ASSERT_TRUE(activate(host.view()));
            auto* screen = new LateRows("Cancel");
            if (nextControl)
                screen->view()->layout()->addWidget(new QPushButton("Back"));
            auto popover = VNPopoverController::create(screen);
            popover->presentPopoverFromRect({ 10, 10, 20, 20 }, host.view(), VNPopoverController::ArrowAny, false);
            screen->fill({ "Loops", "kick.wav", "take.wav" });
            VNKeyboard::checkNow();
            ASSERT_EQ(QApplication::focusWidget(), screen->row(0));
            QTest::keyClick(screen->row(0), Qt::Key_Down);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            QPointer<VNTableViewCell> chosen = screen->row(2);
            ASSERT_EQ(QApplication::focusWidget(), chosen.data());

            screen->table->setEnabled(false); // downloading
            VNKeyboard::checkNow();
            ASSERT_EQ(QApplication::focusWidget(), screen->button.data());
            screen->button->setEnabled(false); // the download's end
            screen->table->setEnabled(true);
            QPointer<ModalProgressView> progress;
            QPointer<VNAlertView> alert;
            if (std::string(after) == "a progress overlay") {
                progress = ModalProgressView::progressView();
                progress->presentInView(host.view());
            } else if (std::string(after) == "an alert") {
                alert = new VNBlockAlertView("Download Failed", "take.wav could not be downloaded.", nullptr, "OK", {});
                static_cast<VNBlockAlertView*>(alert.data())->show([](int) {});
                ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == alert; }, 5000));
            }
            VNKeyboard::checkNow();
            if (progress)
                progress->dismiss();
            if (alert)
                alert->reject();
            EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == chosen.data(); }, 5000))
                << "the keyboard is on " << describe(QApplication::focusWidget());
            VNKeyboard::checkNow();
            EXPECT_EQ(QApplication::focusWidget(), chosen.data()) << "and stays there";
            popover->dismissPopoverAnimated(false);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
}
