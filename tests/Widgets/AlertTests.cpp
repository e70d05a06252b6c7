#include "WidgetTestSupport.h"

#include "TextActionView.h"
#include "VNBlockActionSheet.h"
#include "VNBlockAlertView.h"
#include "VNTextAlertView.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == name; }, 2000));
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
        QStringList others;
        Qt::Key key;
        int answer;
    };
    for (const Case& k : { Case { {}, Qt::Key_Return, 0 }, Case { { "Save" }, Qt::Key_Return, 1 },
             Case { { "Save" }, Qt::Key_Enter, 1 }, Case { { "Save" }, Qt::Key_Escape, 0 } }) {
        SCOPED_TRACE(k.others.join(",").toStdString() + " " + std::to_string(k.key));
        int got = -1;
        auto* alert = new VNBlockAlertView("Export Done", "The file is in Documents.", nullptr, "OK", k.others);
        alert->show([&](int index) { got = index; });
        alert->QDialog::show();
        QTest::keyClick(alert, k.key);
        EXPECT_TRUE(QTest::qWaitFor([&] { return got >= 0; }, 2000));
        EXPECT_EQ(got, k.answer);
    }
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
