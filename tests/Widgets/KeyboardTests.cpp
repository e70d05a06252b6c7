#include "WidgetTestSupport.h"

#include "VNAlertView.h"
#include "VNBlockAlertView.h"
#include "VNKeyboard.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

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

} // namespace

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
        QTest::qWait(150); // a button's click shows after its pressed look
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
        QTest::qWait(150); // a button's click shows after its pressed look
    };
    for (const Qt::Key key : { Qt::Key_Escape, Qt::Key_Return }) {
        SCOPED_TRACE(key == Qt::Key_Escape ? "Escape" : "Return");
        inside->setFocus(Qt::OtherFocusReason);
        int answer = -1;
        VNAlertView::setPresenter([](VNAlertView* alert) { alert->open(); });
        auto* alert = new VNBlockAlertView("Oops!", "No connection.", nullptr, "Cancel", { "Retry" });
        alert->show([&](int index) { answer = index; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == alert->buttonAtIndex(1); }, 2000))
            << "the alert has the keyboard on its default button";
        for (const Qt::Key behind : { Qt::Key_R, Qt::Key_Return, Qt::Key_Escape }) {
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 2000));
            ASSERT_EQ(QApplication::focusWidget(), inside);
            type(behind);
        }
        EXPECT_EQ(closed, 0) << "Escape reached the window behind the alert";
        EXPECT_EQ(recorded, 0) << "a shortcut of the window behind the alert fired";
        EXPECT_EQ(pressed, 0) << "Return pressed the button behind the alert";
        EXPECT_EQ(answer, -1) << "keys typed behind the alert answered it";
        // Handed to the window once more, with no key typed there.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 2000));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return QApplication::activeWindow() == alert && QApplication::focusWidget() == alert->buttonAtIndex(1);
            },
            2000))
            << "the alert did not take the keyboard back";
        type(key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer >= 0; }, 2000));
        EXPECT_EQ(answer, key == Qt::Key_Escape ? 0 : 1);
        EXPECT_EQ(closed, 0) << "Escape reached the window behind the alert";
        // Closed, the alert gives the keyboard back to where it was.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == inside; }, 2000));
    }
    ASSERT_EQ(QGuiApplication::focusWindow(), window.windowHandle());
    type(Qt::Key_Escape);
    EXPECT_EQ(closed, 1) << "without an alert, Escape is the window's again";
    type(Qt::Key_R);
    EXPECT_EQ(recorded, 1) << "without an alert, R is the window's again";
    type(Qt::Key_Return);
    EXPECT_EQ(pressed, 1) << "without an alert, Return presses the window's button again";
}
