/*
 * Tests the table controller that is driven by a scheme, along with its cell classes. A
 * property-list array of section dictionaries gives each row a cell class, title, value key path,
 * action and height. The controller builds visible sections from it, skips any section whose
 * visibility key reads false, binds rows to the getters and setters Screen registers, and calls
 * registered actions with the tapped cell. Screen also supplies the dynamic-section hooks
 * willDisplayCell and shouldDeleteCell, and the fixture loads the table through viewWillAppear
 * before each test. Later tests exercise cells on their own: decimal filtering, checkmarks, menu
 * styles, field titles and focus, steppers, sliders, and the accessibility roles of rows.
 */
#include "KZDecimalTextFieldCell.h"
#include "KZMenuButtonCell.h"
#include "KZSliderCell.h"
#include "KZStepperCell.h"
#include "KZSwitchCell.h"
#include "KZTextFieldCell.h"
#include "VNAccessibility.h"
#include "VNAlertView.h"
#include "VNButtonCell.h"
#include "VNCheckmarkCell.h"
#include "VNListViewController.h"
#include "VNPalette.h"
#include "VNTableViewController.h"
#include "WidgetTestSupport.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

namespace {

// Wraps the given dictionaries in a property-list array. If parsing fails, it records a test
// failure and returns an empty Value, which the controller shows as a table with no sections.
Value plist(const std::string& body)
{
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>)"
        + body + "</array></plist>";
    std::optional<Value> v = Value::fromPropertyList(xml);
    EXPECT_TRUE(v.has_value());
    return v ? *v : Value();
}

// A settings screen: a volume clamped to 0..10, a switch its setter may refuse, a
// checkmark flag, a section shown by a flag, and a dynamic list of names.
class Screen : public VNTableViewController {
public:
    // Each property pairs a getter with an optional setter. The setter decides what gets stored,
    // so a row has to show the getter's value after it writes.
    explicit Screen(Value scheme)
        : VNTableViewController(std::move(scheme), VNTableView::Style::Grouped)
    {
        registerProperty(
            "showMiddle", [this] { return showMiddle; }, [this](const QVariant& v) { showMiddle = v.toBool(); });
        registerProperty(
            "locked", [this] { return locked; },
            [this](const QVariant& v) {
                // While refuseLocked is set the write is ignored, and the switch row must then
                // show the stored value again.
                if (!refuseLocked)
                    locked = v.toBool();
            });
        registerProperty(
            "flag", [this] { return flag; }, [this](const QVariant& v) { flag = v.toBool(); });
        registerProperty(
            "gain", [this] { return gain; }, [this](const QVariant& v) { gain = std::clamp(v.toDouble(), 0.0, 10.0); });
        registerProperty(
            "name", [this] { return name; }, [this](const QVariant& v) { name = v.toString(); });
        // This property has no setter. The Names section reads its row count from it.
        registerProperty("count", [this] { return int(items.size()); });
        // Records the cell that invoked the action and the row that was selected at that moment.
        registerAction("open:", [this](QObject* sender) {
            actionSender = sender;
            indexDuringAction = selectedIndexPath();
        });
    }
    // Only the dynamic Names section comes here. The row index picks which item the cell shows.
    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& section) override
    {
        EXPECT_EQ(section.stringValue(), "Names");
        cell->setValue(items[size_t(row)]);
    }
    // Removes the item before agreeing to the deletion, so that count already matches the rows
    // that remain.
    bool shouldDeleteCell(VNTableView*, int row, const Value&) override
    {
        items.erase(items.begin() + row);
        return true;
    }

    bool showMiddle = false, locked = false, refuseLocked = false, flag = false;
    double gain = 2.5;
    QString name = "Take";
    std::vector<QString> items;
    QObject* actionSender = nullptr;
    VNIndexPath indexDuringAction;
};

// With showMiddle false, the visible sections are First, Last and Names at indexes 0, 1 and 2.
// Showing Middle moves Last to 2 and Names to 3. The last row of Last binds to a key path that has
// no registered property. Names has no Items and takes its row count from count.
const char* kScheme = R"(
<dict><key>Title</key><string>First</string><key>Items</key><array>
  <dict><key>CellClass</key><string>UITableViewCell</string><key>Title</key><string>Name</string>
        <key>valueKeyPath</key><string>name</string><key>action</key><string>open:</string></dict>
  <dict><key>CellClass</key><string>UITableViewCell</string><key>valueKeyPath</key><string>name</string></dict>
</array></dict>
<dict><key>Title</key><string>Middle</string><key>visibilityKeyPath</key><string>showMiddle</string><key>Items</key><array>
  <dict><key>CellClass</key><string>VNTableViewCell</string><key>Title</key><string>Hidden row</string></dict>
</array></dict>
<dict><key>Title</key><string>Last</string><key>Info</key><string>Footer</string><key>Items</key><array>
  <dict><key>CellClass</key><string>KZSwitchCell</string><key>Title</key><string>Lock</string><key>valueKeyPath</key><string>locked</string></dict>
  <dict><key>CellClass</key><string>VNCheckmarkCell</string><key>Title</key><string>Flag</string><key>valueKeyPath</key><string>flag</string><key>Height</key><real>60</real></dict>
  <dict><key>CellClass</key><string>KZDecimalTextFieldCell</string><key>Title</key><string>Gain</string><key>valueKeyPath</key><string>gain</string></dict>
  <dict><key>CellClass</key><string>KZTextFieldCell</string><key>Title</key><string>Type a name</string><key>valueKeyPath</key><string>name</string></dict>
  <dict><key>CellClass</key><string>KZMenuButtonCell</string><key>Title</key><string>Menu</string></dict>
  <dict><key>CellClass</key><string>VNTableViewCell</string><key>valueKeyPath</key><string>no.such</string></dict>
</array></dict>
<dict><key>CellClass</key><string>VNTableViewCell</string><key>valueKeyPath</key><string>count</string><key>Name</key><string>Names</string></dict>
)";

class TableViewControllerTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        screen = std::make_unique<Screen>(plist(kScheme));
        table = screen->tableView();
        table->resize(320, 800);
        // Loads the scheme into the table. Tests that change Screen's fields call viewWillAppear
        // again to reload it.
        screen->viewWillAppear(false);
    }
    // Returns the cell at that index cast to the expected class, and reports the index if the cell
    // is of another class.
    template <typename Cell> Cell* cell(int section, int row)
    {
        auto* c = qobject_cast<Cell*>(table->cellForRow({ section, row }));
        EXPECT_NE(c, nullptr) << section << "," << row;
        return c;
    }
    std::unique_ptr<Screen> screen;
    VNTableView* table = nullptr;
};

TEST_F(TableViewControllerTest, HiddenSectionIsSkippedByEveryIndexPath)
{
    // Middle is hidden, so Last sits at index 1 with its 6 rows.
    ASSERT_EQ(table->numberOfSections(), 3);
    EXPECT_EQ(table->numberOfRows(1), 6);
    EXPECT_EQ(screen->titleForHeader(table, 1), "Last");
    EXPECT_EQ(screen->titleForFooter(table, 1), "Footer");
    EXPECT_EQ(screen->titleForFooter(table, 0), "");
    // Rows without a Height are 44 tall, while the Flag row's Height of 60 is used as given.
    EXPECT_EQ(table->rectForRow({ 1, 1 }).height(), 60);
    EXPECT_EQ(table->rectForRow({ 1, 0 }).height(), 44);
    EXPECT_EQ(screen->informationForCell(table->cellForRow({ 1, 1 }))["Title"].stringValue(), "Flag");
    // The reuse identifier is built from the visible section and row, here Last at 1 and its row
    // 0.
    EXPECT_EQ(table->cellForRow({ 1, 0 })->reuseIdentifier(), "Cell1.0");

    screen->showMiddle = true;
    screen->viewWillAppear(false);
    ASSERT_EQ(table->numberOfSections(), 4);
    EXPECT_EQ(screen->titleForHeader(table, 1), "Middle");
    EXPECT_EQ(cell<VNTableViewCell>(1, 0)->textLabel()->text(), "Hidden row");
    // The pool's "Cell1.0" was the switch row's cell before the section showed.
    EXPECT_STREQ(table->cellForRow({ 1, 0 })->metaObject()->className(), "VNTableViewCell");
    EXPECT_NE(qobject_cast<KZSwitchCell*>(table->cellForRow({ 2, 0 })), nullptr);
    // Sections are laid out in order, each one below the one before it.
    EXPECT_TRUE(table->rectForSection(2).top() > table->rectForSection(1).bottom());
}

TEST_F(TableViewControllerTest, PlainRowsShowTheTitleAndValueAndADisclosureForAnAction)
{
    VNTableViewCell* titled = table->cellForRow({ 0, 0 });
    EXPECT_EQ(titled->textLabel()->text(), "Name");
    EXPECT_EQ(titled->detailTextLabel()->text(), "Take");
    // A row with an action gets a disclosure indicator. The untitled row below has no action and
    // no accessory, and shows its value in the main label.
    EXPECT_EQ(titled->accessoryType(), VNTableViewCell::Accessory::DisclosureIndicator);
    VNTableViewCell* untitled = table->cellForRow({ 0, 1 });
    EXPECT_EQ(untitled->textLabel()->text(), "Take");
    EXPECT_EQ(untitled->accessoryType(), VNTableViewCell::Accessory::None);
}

TEST_F(TableViewControllerTest, ActionGetsTheCellWithTheRowSelected)
{
    QTest::mouseClick(table->cellForRow({ 0, 0 }), Qt::LeftButton);
    // The sender is the tapped cell, and its row is still selected while the action runs.
    EXPECT_EQ(screen->actionSender, table->cellForRow({ 0, 0 }));
    EXPECT_EQ(screen->indexDuringAction, (VNIndexPath { 0, 0 }));
    screen->viewWillAppear(false);
    // Reloading clears the selection.
    EXPECT_FALSE(screen->selectedIndexPath().isValid());
}

TEST_F(TableViewControllerTest, SwitchWritesBackAndShowsWhatTheSetterKept)
{
    auto* row = cell<KZSwitchCell>(1, 0);
    row->switchButton()->click();
    EXPECT_TRUE(screen->locked);
    // The switch shows what the getter returns after the write.
    EXPECT_TRUE(row->isOn());

    screen->refuseLocked = true;
    row->switchButton()->click();
    // The setter refused to clear locked, so it stays true and the switch is turned back on.
    EXPECT_TRUE(screen->locked);
    EXPECT_TRUE(row->isOn()) << "the refused change is undone in the control";
}

TEST_F(TableViewControllerTest, CheckmarkRowTogglesItsPropertyAndFollowsAtOnce)
{
    auto* row = cell<VNCheckmarkCell>(1, 1);
    EXPECT_EQ(row->accessoryType(), VNTableViewCell::Accessory::None);
    // Selecting the row toggles the bound flag, and the checkmark follows at once.
    table->selectRow({ 1, 1 });
    EXPECT_TRUE(screen->flag);
    EXPECT_EQ(row->accessoryType(), VNTableViewCell::Accessory::Checkmark);
    // Keyboard: Return on the focused row taps it.
    QTest::keyClick(row, Qt::Key_Return);
    EXPECT_FALSE(screen->flag);
    EXPECT_EQ(row->value(), QVariant(false));
}

TEST_F(TableViewControllerTest, DecimalAndTextCellsWriteBackThroughTheSetter)
{
    auto* gain = cell<KZDecimalTextFieldCell>(1, 2);
    // Decimal rows show three decimals, so 2.5 reads 2.500.
    EXPECT_EQ(gain->txtField()->text(), "2.500");
    gain->txtField()->setText("7.25");
    // Return commits the text through the setter and then shows the stored value.
    QTest::keyClick(gain->txtField(), Qt::Key_Return);
    EXPECT_DOUBLE_EQ(screen->gain, 7.25);
    EXPECT_EQ(gain->txtField()->text(), "7.250");

    gain->txtField()->setText("99");
    QTest::keyClick(gain->txtField(), Qt::Key_Return);
    EXPECT_DOUBLE_EQ(screen->gain, 10.0) << "clamped by the setter";
    EXPECT_EQ(gain->txtField()->text(), "10.000");

    // setText bypasses the key filter. Text that is not a number changes nothing, and the field
    // shows the stored 10 again.
    gain->txtField()->setText("abc");
    QTest::keyClick(gain->txtField(), Qt::Key_Return);
    EXPECT_DOUBLE_EQ(screen->gain, 10.0);
    EXPECT_EQ(gain->txtField()->text(), "10.000");

    auto* name = cell<KZTextFieldCell>(1, 3);
    EXPECT_EQ(name->textLabel()->text(), "Type a name");
    // The row's title also becomes the field's accessible name.
    EXPECT_EQ(name->textField()->accessibleName(), "Type a name");
    EXPECT_EQ(name->textField()->text(), "Take");
    name->textField()->setFocus();
    // Selecting all first means the typed text replaces "Take" instead of adding to it.
    name->textField()->selectAll();
    QTest::keyClicks(name->textField(), "Drums");
    QTest::keyClick(name->textField(), Qt::Key_Return);
    EXPECT_EQ(screen->name, "Drums");
}

TEST_F(TableViewControllerTest, SchemeErrorsLeaveTheRowUnsetAndMenuButtonsPlain)
{
    // A menu row with no style in the scheme uses the white style image and puts its title on the
    // button.
    EXPECT_EQ(cell<KZMenuButtonCell>(1, 4)->styleImageName(), "popOverWhite.png");
    EXPECT_EQ(cell<KZMenuButtonCell>(1, 4)->button()->titleForState(VNControl::Normal), "Menu");
    // The key path no.such matches no registered property, so the row's value stays empty.
    EXPECT_EQ(table->cellForRow({ 1, 5 })->value().toString(), "");
}

TEST_F(TableViewControllerTest, DynamicSectionDeletesOneRowOrReloadsWhenEmpty)
{
    // With no items, the Names section starts with no rows.
    EXPECT_EQ(table->numberOfRows(2), 0);
    screen->items = { "a", "b" };
    screen->viewWillAppear(false);
    ASSERT_EQ(table->numberOfRows(2), 2);
    EXPECT_EQ(table->cellForRow({ 2, 1 })->value().toString(), "b");
    // Dynamic rows share one identifier per section, named after section index 2.
    EXPECT_EQ(table->cellForRow({ 2, 1 })->reuseIdentifier(), "DynamicCell2");
    // Static rows are not editable.
    EXPECT_FALSE(screen->canEditRow(table, { 1, 0 }));

    // The key only asks; Cancel or Escape keep the row, the destructive button (never
    // the default one) deletes it.
    std::vector<QPointer<VNAlertView>> asked;
    // The presenter hook records each alert instead of showing it, so the test answers the alerts
    // itself.
    VNAlertView::setPresenter([&](VNAlertView* alert) { asked.emplace_back(alert); });
    VNTableViewCell* first = table->cellForRow({ 2, 0 });
    VNTableViewCell* kept = table->cellForRow({ 2, 1 });
    // The first pass rejects the alert as Escape would, and the second clicks button 0. Neither
    // must delete the row.
    for (const bool escape : { true, false }) {
        QTest::keyClick(first, Qt::Key_Delete);
        ASSERT_EQ(asked.size(), escape ? 1u : 2u);
        VNAlertView* question = asked.back();
        // The question quotes the row's value, here "a".
        EXPECT_EQ(question->message(), "Delete \u201ca\u201d?");
        EXPECT_EQ(question->destructiveButtonIndex(), 1);
        // The default button is Cancel, so accepting the alert's default keeps the row.
        EXPECT_EQ(question->defaultButtonIndex(), question->cancelButtonIndex());
        if (escape)
            question->reject();
        else
            question->dismissWithClickedButtonIndex(0);
        EXPECT_EQ(table->numberOfRows(2), 2);
    }
    QTest::keyClick(first, Qt::Key_Delete);
    // Clicking the destructive button deletes the row that was asked about.
    asked.back()->dismissWithClickedButtonIndex(asked.back()->destructiveButtonIndex());
    ASSERT_EQ(table->numberOfRows(2), 1);
    // The kept cell is the same object as before, now at row 0.
    EXPECT_EQ(table->cellForRow({ 2, 0 }), kept) << "only the one row went";

    // A question about a row that another change took away deletes nothing.
    QTest::keyClick(kept, Qt::Key_Delete);
    // The items change and the table reloads while the question about "b" is still open. Answering
    // with the destructive index 1 must not delete "c".
    screen->items = { "c" };
    screen->viewWillAppear(false);
    asked.back()->dismissWithClickedButtonIndex(1);
    EXPECT_EQ(screen->items, std::vector<QString> { "c" });

    QTest::keyClick(table->cellForRow({ 2, 0 }), Qt::Key_Delete);
    asked.back()->dismissWithClickedButtonIndex(1);
    // Deleting the last item leaves the section with no rows and the item list empty.
    EXPECT_EQ(table->numberOfRows(2), 0);
    EXPECT_TRUE(screen->items.empty());
    // Static rows cannot be deleted.
    const size_t questions = asked.size();
    // Delete on a static row asks nothing.
    QTest::keyClick(table->cellForRow({ 0, 1 }), Qt::Key_Delete);
    EXPECT_EQ(asked.size(), questions);
    EXPECT_EQ(table->numberOfRows(0), 2);
    // Clears the hook so later tests do not call this test's lambda, whose captured vector no
    // longer exists.
    VNAlertView::setPresenter({});
}

TEST_F(TableViewControllerTest, MissingOrMalformedSchemeGivesAnEmptyTable)
{
    // Both an empty Value and a plain string that is not an array give no sections.
    for (Value scheme : { Value(), Value("not an array") }) {
        Screen empty(scheme);
        empty.viewWillAppear(false);
        EXPECT_EQ(empty.tableView()->numberOfSections(), 0);
    }
    // Built from a scheme name that matches no scheme.
    VNTableViewController missing(QString("NoSuchScheme"), VNTableView::Style::Plain);
    missing.viewWillAppear(false);
    EXPECT_EQ(missing.tableView()->numberOfSections(), 0);
}

// Cells on their own.

TEST(DecimalFilter, TypingIsLimitedToThreeIntegerDigitsAndThreeDecimals)
{
    // start and length give the selection in text that the typed string replaces. A null result
    // means the filter refuses the edit.
    struct Case {
        const char* text;
        int start, length;
        const char* typed;
        const char* result; // null: refused
    };
    // A fourth integer digit brings a decimal point in with it ("123" + "4" gives "123.4"). A
    // fourth decimal, a second point, a leading point, a letter or a minus is refused. Replacing
    // all seven characters with "9876.5" is kept as typed.
    const Case cases[] = {
        { "", 0, 0, "1", "1" },
        { "123", 3, 0, "4", "123.4" },
        { "123.4", 5, 0, "5", "123.45" },
        { "123.45", 6, 0, "6", "123.456" },
        { "123.456", 7, 0, "7", nullptr },
        { "12.3", 4, 0, ".", nullptr },
        { "", 0, 0, ".", nullptr },
        { "12", 2, 0, "a", nullptr },
        { "1.234", 5, 0, "5", nullptr },
        { "1.2", 3, 0, "-", nullptr },
        { "123.456", 0, 7, "9876.5", "9876.5" },
        { "12", 2, 0, ".", "12." },
        { "123", 3, 0, ".", "123." },
    };
    for (const Case& c : cases) {
        const auto got = KZDecimalTextField::filter(c.text, c.start, c.length, c.typed);
        if (c.result)
            EXPECT_EQ(got.value_or("<refused>"), c.result) << c.text << " + " << c.typed;
        else
            EXPECT_FALSE(got.has_value()) << c.text << " + " << c.typed << " gave " << got->toStdString();
    }
}

class CellTest : public WidgetTest { };

TEST_F(CellTest, TypedKeysGoThroughTheDecimalFilter)
{
    KZDecimalTextFieldCell cell;
    cell.txtField()->clear();
    // Trace: "1", "2" and "3" give "123", "4" gives "123.4", "x" is refused, "5" gives "123.45",
    // "." is refused as a second point, and "6" gives "123.456".
    QTest::keyClicks(cell.txtField(), "1234x5.6");
    EXPECT_EQ(cell.txtField()->text(), "123.456");
}

TEST_F(CellTest, CheckmarkValueIsItsAccessoryAndDisablingGreys)
{
    std::unique_ptr<VNCheckmarkCell> cell(VNCheckmarkCell::create());
    // create() uses the class name as the reuse identifier.
    EXPECT_EQ(cell->reuseIdentifier(), "VNCheckmarkCell");
    cell->setValue(true);
    EXPECT_EQ(cell->accessoryType(), VNTableViewCell::Accessory::Checkmark);
    // The value is read from the accessory, so a checkmark means true.
    EXPECT_EQ(cell->value(), QVariant(true));
    cell->setCellEnabled(false);
    // Disabling the cell greys its label, and enabling it brings the label back.
    EXPECT_FALSE(cell->textLabel()->isEnabled());
    cell->setCellEnabled(true);
    EXPECT_TRUE(cell->textLabel()->isEnabled());
}

TEST_F(CellTest, MenuStylesPickTheirImagesAndTheRedStyleTakesTheHighlightColour)
{
    KZMenuButtonCell cell;
    // Style 2 picks the red image, and its Normal title colour equals its Highlighted one.
    cell.setButtonStyle(2);
    EXPECT_EQ(cell.styleImageName(), "popOverRed.png");
    EXPECT_EQ(cell.button()->titleColorForState(VNControl::Normal),
        cell.button()->titleColorForState(VNControl::Highlighted));
    // Style 5 is out of range, so the cell falls back to style 0 and the white image.
    cell.setButtonStyle(5);
    EXPECT_EQ(cell.styleImageName(), "popOverWhite.png");
    EXPECT_EQ(cell.buttonStyle(), 0);
}

// A filled text field still says what it holds: its title stands beside it, whole.
TEST_F(CellTest, TitlesGoToTheButtonAndBesideTheField)
{
    VNButtonCell button;
    button.setTitleText("Export");
    EXPECT_EQ(button.button()->text(), "Export");
    KZTextFieldCell field;
    field.resize(400, 44);
    // The value is set before the title, and setting the title must not clear it.
    field.setValue("kept");
    field.setTitleText("Dropbox App Key");
    EXPECT_EQ(field.value().toString(), "kept");
    EXPECT_EQ(field.textLabel()->text(), "Dropbox App Key");
    EXPECT_EQ(field.textField()->accessibleName(), "Dropbox App Key");
    // heightForWidth at the label's width must fit within its height, so the whole title shows.
    EXPECT_LE(field.textLabel()->heightForWidth(field.textLabel()->width()), field.textLabel()->height())
        << "the title is cut";
    // The title ends left of the field, and the field keeps more than 100 pixels.
    EXPECT_LE(field.textLabel()->geometry().right(), field.textField()->geometry().left()) << "under the field";
    EXPECT_GT(field.textField()->width(), 100);
}

// A text field shows where to type, empty as filled, in the application's palette; Return
// ends its edit and leaves the keyboard on it, whatever became of the edit.
TEST_F(CellTest, FieldsShowWhereToTypeAndKeepTheKeyboardAfterReturn)
{
    QWidget window;
    // Uses the application's normal-contrast palette so the frame is judged against the colours
    // the cells actually get.
    window.setPalette(VNPalette::palette(VNPalette::Contrast::Normal));
    window.resize(400, 88);
    auto* text = new KZTextFieldCell(&window);
    text->setGeometry(0, 0, 400, 44);
    text->setTitleText("Genre");
    auto* decimal = new KZDecimalTextFieldCell(&window);
    decimal->setGeometry(0, 44, 400, 44);
    decimal->setTitleText("Tempo");
    const std::pair<VNTableViewCell*, QLineEdit*> cells[]
        = { { text, text->textField() }, { decimal, decimal->txtField() } };
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (const auto& [cell, field] : cells) {
        SCOPED_TRACE(cell->metaObject()->className());
        field->clear();
        // Renders the cell with its field empty.
        QImage image(cell->size(), QImage::Format_RGB32);
        cell->render(&image);
        // Down the field's left edge, something other than the row's own background: its frame.
        const QColor row = cell->palette().color(QPalette::Base);
        const QRect area = field->geometry();
        // Counts pixels in the field's two leftmost columns whose summed RGB difference from the
        // row's Base colour is over 24. More than half the field's height must differ, which shows
        // a visible frame.
        int edge = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.left() + 1; ++x) {
                const QColor seen = image.pixelColor(x, y);
                edge += std::abs(seen.red() - row.red()) + std::abs(seen.green() - row.green())
                        + std::abs(seen.blue() - row.blue())
                    > 24;
            }
        EXPECT_GT(edge, area.height() / 2) << "an empty field is not seen";

        field->setFocus();
        // A digit is accepted by both the text cell and the decimal filter, so each field gets an
        // edit to end.
        QTest::keyClicks(field, "1");
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_TRUE(field->hasFocus()) << "Return took the keyboard off the field";
    }
    // A value longer than the field shows from its start (a stored secret's dots too).
    text->textField()->setEchoMode(QLineEdit::Password);
    // Forty bullet characters, longer than the field is wide. The cursor at 0 means the text shows
    // from its start.
    text->setValue(QString(40, QChar(0x2022)));
    EXPECT_EQ(text->textField()->cursorPosition(), 0);
}

TEST_F(CellTest, StepperShowsTheWholePartAndSliderKeepsItsDouble)
{
    KZStepperCell stepper;
    stepper.setValue(3.9);
    // The label shows only the whole part: 3.9 reads 3 and -2.5 reads -2.
    EXPECT_EQ(stepper.detailTextLabel()->text(), "3");
    stepper.setValue(-2.5);
    EXPECT_EQ(stepper.detailTextLabel()->text(), "-2") << "truncated toward zero";
    // The value keeps the fraction but passes through float, so the expected value does too.
    EXPECT_EQ(stepper.value().toDouble(), double(-2.5f));

    KZSliderCell slider;
    slider.setValue(0.25);
    // 0.25 of the default range puts the slider at position 2500, and reading it back gives
    // exactly 0.25.
    EXPECT_EQ(slider.slider()->value(), 2500);
    EXPECT_DOUBLE_EQ(slider.value().toDouble(), 0.25);
}

TEST_F(TableViewControllerTest, StepperAndSliderRowsReportThroughTheTable)
{
    const char* xml = R"(
<dict><key>Items</key><array>
  <dict><key>CellClass</key><string>KZStepperCell</string><key>Title</key><string>Bars</string><key>valueKeyPath</key><string>gain</string></dict>
  <dict><key>CellClass</key><string>KZSliderCell</string><key>Title</key><string>Level</string><key>valueKeyPath</key><string>gain</string></dict>
</array></dict>)";
    Screen other(plist(xml));
    other.gain = 9.4;
    VNTableView* t = other.tableView();
    t->resize(320, 400);
    other.viewWillAppear(false);
    auto* stepper = qobject_cast<KZStepperCell*>(t->cellForRow({ 0, 0 }));
    ASSERT_NE(stepper, nullptr);
    // 9.4 shows as 9. The increments go past 10 and the setter clamps the value.
    EXPECT_EQ(stepper->detailTextLabel()->text(), "9");
    stepper->incrementButton()->click();
    stepper->incrementButton()->click();
    EXPECT_DOUBLE_EQ(other.gain, 10.0) << "clamped by the setter";
    EXPECT_EQ(stepper->detailTextLabel()->text(), "10");

    auto* slider = qobject_cast<KZSliderCell*>(t->cellForRow({ 0, 1 }));
    ASSERT_NE(slider, nullptr);
    slider->setRange(0, 20);
    // After setRange(0, 20), position 2500 is a quarter of the way, as with 0.25 above, so 5.0 is
    // written through the setter.
    slider->slider()->setValue(2500); // as a drag would
    EXPECT_DOUBLE_EQ(other.gain, 5.0);
}

TEST_F(TableViewControllerTest, ButtonRowPressActsAsARowTap)
{
    const char* xml = R"(
<dict><key>Items</key><array>
  <dict><key>CellClass</key><string>VNButtonCell</string><key>Title</key><string>Export</string><key>action</key><string>open:</string></dict>
</array></dict>)";
    Screen other(plist(xml));
    other.tableView()->resize(320, 200);
    other.viewWillAppear(false);
    auto* row = qobject_cast<VNButtonCell*>(other.tableView()->cellForRow({ 0, 0 }));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->button()->text(), "Export");
    row->button()->click();
    // The action gets the cell, not the button inside it, as its sender.
    EXPECT_EQ(other.actionSender, row);
    EXPECT_EQ(other.indexDuringAction, (VNIndexPath { 0, 0 }));
}

TEST_F(CellTest, ControlCellsOutsideATableReportNothing)
{
    // Outside a table there is no controller to report to. The controls still work on their own,
    // and the test passes as long as nothing fails.
    KZSwitchCell sw;
    sw.switchButton()->click();
    EXPECT_TRUE(sw.isOn());
    VNButtonCell button;
    button.button()->click();
    KZMenuButtonCell menu;
    press(menu.button(), { 5, 5 });
    release(menu.button(), { 5, 5 });
}

} // namespace

// Screen readers hear a list of choices as list items named after their titles, the chosen
// one checked and a disabled one disabled, and press one to choose it; the rows of other
// tables are menu items.
TEST_F(TableViewControllerTest, RowsReadAsMenuItemsOrAsCheckedChoices)
{
    // Installs the accessibility support that the row interfaces below come from.
    VNAccessibility::install();
    // Starting at kNotFound lets the check below show that the callback ran.
    size_t chosen = VNListViewController::kNotFound;
    VNListViewController list(QVariantList { "44100 Hz", "48000 Hz", "96000 Hz" },
        [&](VNListViewController*, size_t index) { chosen = index; });
    list.setSelectedItemIndex(0);
    list.setDisabledItemIndexes({ 2 });
    list.tableView()->resize(320, 400);
    // Reloading creates the rows that are queried below.
    list.tableView()->reloadData();
    const auto row = [&](int r) {
        return QAccessible::queryAccessibleInterface(list.tableView()->cellForRow({ 0, r }));
    };
    ASSERT_NE(row(0), nullptr);
    EXPECT_EQ(row(0)->role(), QAccessible::ListItem);
    EXPECT_EQ(row(1)->text(QAccessible::Name), "48000 Hz");
    EXPECT_TRUE(row(0)->state().checkable);
    EXPECT_TRUE(row(0)->state().checked);
    EXPECT_FALSE(row(1)->state().checked);
    EXPECT_TRUE(row(2)->state().disabled);
    // The press action chooses the row, calls the callback with index 1 and moves the check mark
    // to it.
    row(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(chosen, 1u);
    EXPECT_TRUE(row(1)->state().checked);
    EXPECT_FALSE(row(0)->state().checked);

    // A row of the fixture's scheme table reads as a menu item, not as a checkable choice.
    QAccessibleInterface* menuRow = QAccessible::queryAccessibleInterface(table->cellForRow({ 0, 0 }));
    ASSERT_NE(menuRow, nullptr);
    EXPECT_EQ(menuRow->role(), QAccessible::MenuItem);
    EXPECT_FALSE(menuRow->state().checkable);
}
