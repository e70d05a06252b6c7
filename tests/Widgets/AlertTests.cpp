#include "WidgetTestSupport.h"

#include "PostedEvents.h"
#include "TextActionView.h"
#include "VNBlockActionSheet.h"
#include "VNBlockAlertView.h"
#include "VNTextAlertView.h"
#include "VNWrappingLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <stdexcept>
#include <vector>

namespace {

// Alerts reach the test, not the screen; the test answers them by button index.
class AlertTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        VNAlertView::setPresenter([this](VNAlertView* alert) { presented.push_back(alert); });
    }
    void TearDown() override
    {
        VNAlertView::setPresenter({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WidgetTest::TearDown();
    }
    std::vector<VNAlertView*> presented;
};

// A screen's delegate: enables Save only for a name that is not blank, and records
// what reaches it.
struct NameDelegate : VNAlertViewDelegate {
    std::vector<int> dismissed;
    int asked = 0;
    void alertViewDidDismissWithButtonIndex(VNAlertView*, int index) override { dismissed.push_back(index); }
    bool respondsToShouldEnableFirstOtherButton() const override { return true; }
    bool alertViewShouldEnableFirstOtherButton(VNAlertView* alert) override
    {
        ++asked;
        return !alert->textFieldAtIndex(0)->text().trimmed().isEmpty();
    }
};

TEST_F(AlertTest, AnsweredByButtonIndexTheBlockRunsOnce)
{
    struct Case {
        int tapped;
    };
    for (int tapped : { 0, 1, 2 }) {
        presented.clear();
        std::vector<int> got;
        auto* alert = new VNBlockAlertView("Repeat", "Repeat the loop?", nullptr, "Cancel", { "Once", "Twice" });
        alert->show([&](int index) { got.push_back(index); });
        ASSERT_EQ(presented.size(), 1u);
        EXPECT_EQ(alert->buttonTitleAtIndex(0), "Cancel");
        EXPECT_EQ(alert->buttonTitleAtIndex(2), "Twice");
        alert->buttonAtIndex(tapped)->click();
        alert->dismissWithClickedButtonIndex(tapped); // a second answer changes nothing
        EXPECT_EQ(got, std::vector<int> { tapped });
    }
}

TEST_F(AlertTest, CallersDelegateIsAskedTheEnableQuestionButGetsNoDismissal)
{
    NameDelegate delegate;
    int got = -1;
    auto* alert = new VNBlockAlertView("Save As...", "", &delegate, "Cancel", { "Save" });
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    alert->show([&](int index) { got = index; });
    QLineEdit* name = alert->textFieldAtIndex(0);
    EXPECT_THROW(alert->textFieldAtIndex(1), std::out_of_range);
    EXPECT_GT(delegate.asked, 0);
    EXPECT_FALSE(alert->buttonAtIndex(1)->isEnabled());
    QTest::keyClick(name, Qt::Key_Return); // Return cannot save a blank name
    EXPECT_EQ(got, -1);
    name->setText("  \n ");
    EXPECT_FALSE(alert->buttonAtIndex(1)->isEnabled());
    name->setText("Take 2");
    EXPECT_TRUE(alert->buttonAtIndex(1)->isEnabled());
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(delegate.dismissed.empty());
}

// A name is typed into the field as soon as the alert shows: the keys reach no button,
// so the space of "Evening Song" does not press Cancel.
TEST_F(AlertTest, ATextAlertTakesTheKeyboardInItsField)
{
    NameDelegate delegate;
    int got = -1;
    auto* alert = new VNBlockAlertView("Save As...", "", &delegate, "Cancel", { "Save" });
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    alert->show([&](int index) { got = index; });
    alert->QDialog::show();
    alert->activateWindow();
    QLineEdit* name = alert->textFieldAtIndex(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == name; }, 30000));
    QTest::keyClicks(QApplication::focusWidget(), "Evening Song");
    EXPECT_EQ(name->text(), "Evening Song");
    EXPECT_EQ(got, -1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), alert->buttonAtIndex(0)) << "Tab goes from the field to the buttons";
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(got, 1);
}

TEST_F(AlertTest, ShowErrorShowsTheDescriptionUnderProcessingError)
{
    VNBlockAlertView* alert = VNBlockAlertView::showError(Error::cocoa(-50, "The file \"a.wav\" couldn't be read."));
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0], alert);
    EXPECT_EQ(alert->title(), "Processing Error");
    EXPECT_EQ(alert->message(), "The file \"a.wav\" couldn't be read.");
    ASSERT_EQ(alert->numberOfButtons(), 1);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "OK");
    alert->dismissWithClickedButtonIndex(0); // no block: nothing to call
}

TEST_F(AlertTest, TextActionViewHandsTheDelegateBackAndReturnActsAsCreate)
{
    NameDelegate delegate;
    auto* alert = new TextActionView("New Sound Kit", "", &delegate, "Cancel", { "Create" });
    alert->show();
    EXPECT_EQ(alert->delegate(), &delegate);
    QLineEdit* field = alert->textFieldAtIndex(0);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field, alert->textField());
    try {
        alert->textFieldAtIndex(1);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Only single text field available in TextAction view");
    }
    field->setText("Kit");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(delegate.dismissed, std::vector<int> { 1 });
}

TEST_F(AlertTest, TextAlertBlockGetsIndexAndText)
{
    int gotIndex = -1;
    QString gotText;
    auto* alert = new VNTextAlertView("Title", "", nullptr, "Cancel", { "OK" });
    alert->show([&](int index, const QString& text) {
        gotIndex = index;
        gotText = text;
    });
    EXPECT_THROW(alert->textFieldAtIndex(1), std::out_of_range);
    alert->textFieldAtIndex(0)->setText("hello");
    QTest::keyClick(alert->textField(), Qt::Key_Return);
    EXPECT_EQ(gotIndex, 1);
    EXPECT_EQ(gotText, "hello");
}

// Return answers with the default button wherever the alert's keyboard is: the first
// other button, or the only button an alert has; Escape with the cancel button.
TEST_F(AlertTest, ReturnPressesTheDefaultButtonAndEscapeCancels)
{
    struct Case {
        QString cancel;
        QStringList others;
        Qt::Key key;
        int answer;
    };
    for (const Case& k : { Case { "OK", {}, Qt::Key_Return, 0 }, Case { "OK", { "Save" }, Qt::Key_Return, 1 },
             Case { "OK", { "Save" }, Qt::Key_Enter, 1 }, Case { "OK", { "Save" }, Qt::Key_Escape, 0 },
             Case { "OK", {}, Qt::Key_Escape, 0 }, Case { "", { "Got It" }, Qt::Key_Escape, 0 },
             Case { "", { "Got It" }, Qt::Key_Return, 0 } }) {
        SCOPED_TRACE(k.cancel.toStdString() + "|" + k.others.join(",").toStdString() + " " + std::to_string(k.key));
        int got = -1;
        auto* alert = new VNBlockAlertView("Export Done", "The file is in Documents.", nullptr, k.cancel, k.others);
        alert->show([&](int index) { got = index; });
        alert->QDialog::show();
        QTest::keyClick(alert, k.key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return got >= 0; }, 30000));
        EXPECT_EQ(got, k.answer);
    }
}

// A destructive choice is taken only by its own click, or by Return once the keyboard was
// moved onto it: Space (play and stop to the user) presses nothing there. Return presses
// the focused button; the keyboard starts on the default one.
TEST_F(AlertTest, SpaceNeverPressesADestructiveButtonAndReturnPressesTheFocusedOne)
{
    struct Case {
        int moveTo; // -1: where the keyboard starts
        Qt::Key key;
        int answer; // -1: nothing
    };
    for (const Case& k : { Case { 2, Qt::Key_Space, -1 }, Case { 2, Qt::Key_Return, 2 }, Case { 0, Qt::Key_Space, 0 },
             Case { 0, Qt::Key_Return, 0 }, Case { -1, Qt::Key_Return, 1 } }) {
        SCOPED_TRACE(std::to_string(k.moveTo) + " " + std::to_string(k.key));
        int got = -1;
        auto* alert = new VNBlockAlertView(
            "Save As...", "Do you want to save current session?", nullptr, "Cancel", { "Save", "Delete Session" });
        alert->setDestructiveButtonIndex(2);
        alert->show([&](int index) { got = index; });
        alert->QDialog::show();
        alert->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == alert->buttonAtIndex(1); }, 30000))
            << "the keyboard starts on the default button";
        if (k.moveTo >= 0)
            alert->buttonAtIndex(k.moveTo)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), k.key);
        if (k.answer < 0) {
            // What a press sets going is delivered by then, and a click still to come
            // (an animated one) shows as the button held down.
            ASSERT_TRUE(TestSupport::deliverPostedEvents()) << "the events the key posted were never all delivered";
            EXPECT_EQ(got, -1);
            EXPECT_FALSE(alert->buttonAtIndex(k.moveTo)->isDown()) << "a click under way";
            EXPECT_TRUE(alert->isVisibleAlert());
            alert->reject();
            continue;
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return got >= 0; }, 30000));
        EXPECT_EQ(got, k.answer);
    }
}

// Shown, the keyboard is on the default button, else on a harmless one, never on a
// destructive button; screen readers hear what the destructive one does.
TEST_F(AlertTest, TheKeyboardStartsOffADestructiveButton)
{
    auto* question = new VNBlockAlertView("Delete Track", "Do you want to proceed?", nullptr, "Cancel", { "Delete" });
    question->setDestructiveButtonIndex(1, "Deletes the track; Undo brings it back");
    auto* sheet = new VNBlockActionSheet("Track", "Cancel", "Delete", { "Duplicate" });
    EXPECT_EQ(question->buttonAtIndex(1)->accessibleDescription(), "Deletes the track; Undo brings it back");
    EXPECT_EQ(sheet->buttonAtIndex(0)->accessibleDescription(), "Destroys what it names; cannot be undone");
    for (const auto& [alert, expected] : { std::pair<VNAlertView*, int> { question, 0 }, { sheet, 1 } }) {
        alert->show();
        alert->QDialog::show();
        alert->activateWindow();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return QApplication::focusWidget() == alert->buttonAtIndex(expected); }, 30000))
            << alert->title().toStdString();
        alert->reject();
    }
}

// Alerts that came at once each take the keyboard in turn: Return closes one after the
// other, though the window under them is blocked.
TEST_F(AlertTest, AlertsShownTogetherAreClosedOneAfterAnotherByReturn)
{
    QWidget window;
    window.show();
    window.activateWindow();
    std::vector<int> answered;
    for (int i = 0; i < 3; ++i) {
        auto* alert = new VNBlockAlertView(QString("Import %1").arg(i), "Done.", nullptr, "OK", {});
        alert->show([&answered, i](int) { answered.push_back(i); });
        alert->QDialog::show();
    }
    for (size_t closed = 1; closed <= 3; ++closed) {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return qobject_cast<QPushButton*>(QApplication::focusWidget()) != nullptr; }, 30000))
            << "alert " << closed << " has the keyboard";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered.size() == closed; }, 30000));
    }
}

// The title reads whole in the desktop's title bar, beside its buttons.
TEST_F(AlertTest, AnAlertIsWideEnoughForItsTitle)
{
    for (const QString& title :
        { QString("Import Complete"), QString("A Session Is Already Saved Under This Title") }) {
        auto* alert = new VNBlockAlertView(title, "OK?", nullptr, "OK", {});
        alert->show(nullptr);
        alert->QDialog::show();
        QFont bold = alert->font();
        bold.setBold(true);
        EXPECT_GE(alert->width(), QFontMetrics(bold).horizontalAdvance(title) + 120) << title.toStdString();
        alert->reject();
    }
}

// An alert's message wraps at spaces only: a file name breaks neither at its hyphens nor
// at its dot, at any width the message is laid out in; only a word wider than a whole
// line is broken, and then nothing of it is lost. The message itself is kept as given.
TEST_F(AlertTest, AMessageWrapsAtSpacesAndKeepsFileNamesWhole)
{
    const QString name = "t0-s0-c0.wav";
    const QString message = "Audio files of this session hold samples no recording can hold (not numbers, or louder "
                            "than +120 dBFS). They play and export as silence:\n"
        + name + " (2000 samples)\nthe-other-take-of-a-long-evening.wav (1 sample)";
    auto* alert = new VNBlockAlertView("Session", message, nullptr, "OK", {});
    alert->show(nullptr);
    alert->QDialog::show();
    EXPECT_EQ(alert->message(), message);
    VNWrappingLabel* label = nullptr;
    for (auto* each : alert->findChildren<VNWrappingLabel*>())
        label = each->text() == message ? each : label;
    ASSERT_TRUE(label);
    const QFontMetrics metrics(label->font());
    const QStringList words = message.split(QRegularExpression("[ \n]"), Qt::SkipEmptyParts);
    for (int width = metrics.horizontalAdvance("the-other-take-of-a-long-evening.wav"); width <= 700; width += 7) {
        SCOPED_TRACE(width);
        const QStringList lines = label->linesForWidth(width);
        EXPECT_EQ(lines.join(' ').split(' ', Qt::SkipEmptyParts), words) << "every word whole, in order";
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
    }
    // The message's own width lays out the file names whole too, on lines of their own.
    const QStringList shown = label->linesForWidth(label->contentsRect().width());
    EXPECT_TRUE(shown.contains(name + " (2000 samples)")) << shown.join(" | ").toStdString();
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "no line is cut off";
    alert->reject();

    // A word wider than a line is broken where it must, and all of it is shown.
    VNWrappingLabel narrow("see /a/very/long/path/to/a/take.wav now");
    const int width = QFontMetrics(narrow.font()).horizontalAdvance("/a/very/long/");
    const QStringList lines = narrow.linesForWidth(width);
    EXPECT_GT(lines.size(), 3);
    EXPECT_EQ(lines.front().toStdString(), "see");
    EXPECT_EQ(lines.join("").remove(' ').toStdString(), "see/a/very/long/path/to/a/take.wavnow");
    for (const QString& line : lines)
        EXPECT_LE(QFontMetrics(narrow.font()).horizontalAdvance(line), width) << line.toStdString();
}

TEST_F(AlertTest, ActionSheetKeepsThePlatformsIndexOrder)
{
    int got = -1;
    auto* sheet = new VNBlockActionSheet("Track", "Cancel", "Delete", { "Duplicate" });
    sheet->showInView(nullptr, [&](int index) { got = index; });
    EXPECT_EQ(sheet->buttonTitleAtIndex(0), "Delete");
    EXPECT_EQ(sheet->buttonTitleAtIndex(1), "Duplicate");
    EXPECT_EQ(sheet->buttonTitleAtIndex(2), "Cancel");
    EXPECT_FALSE(sheet->buttonAtIndex(0)->isDefault());
    sheet->reject(); // Escape
    EXPECT_EQ(got, 2);
}

} // namespace
