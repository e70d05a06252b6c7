/*
 * Drives the session screens against a fixture model: the saved-sessions list, the new-session
 * form and the current-session screen. Each test writes session folders into the sandbox Documents
 * folder or saves one through the fixture, opens a screen, and acts through its table rows, fields
 * and alerts. It then checks the model, the files on disk and what was logged. Alerts are recorded
 * by the fixture rather than shown, so a test reads them with shownAlert and answers them with
 * answer, while waitFor runs the main loop until an asynchronous step lands.
 */
#include "SessionsTestSupport.h"

#include "KRCurrentSessionViewController.h"
#include "KRNewSessionViewController.h"
#include "KRSessionManager.h"
#include "KRSessionsViewController.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KZTextFieldCell.h"
#include "NotificationCenter.h"
#include "Sandbox.h"
#include "UndoManager.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTest>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Writes json as Session.json in a new folder of that name under the sandbox Documents. The stream
// is a temporary, so the file is closed and complete when the statement ends, before any screen
// reads it. The text is written as given, so a test can pass a cut-off document.
void writeSessionFile(const std::string& folder, const std::string& json)
{
    const fs::path dir = Sandbox::documents() / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "Session.json") << json;
}

class KRSessionsListTest : public SessionsTest {
protected:
    // Puts a new sessions list inside a navigation controller kept by the fixture, sizes its view
    // and waits until the list reports it has loaded, since the folders are read after
    // construction. A load that never finishes fails the test, but the list is still returned.
    KRSessionsViewController* openList()
    {
        auto* list = new KRSessionsViewController(model());
        navigation = std::make_unique<VNNavigationController>(list);
        navigation->view()->resize(540, 620);
        EXPECT_TRUE(waitFor([&] { return list->isLoaded(); }));
        return list;
    }
    // Held in the fixture so the navigation stack, and the screen in it, last for the whole test
    // rather than only for the helper that made them.
    std::unique_ptr<VNNavigationController> navigation;
};

TEST_F(KRSessionsListTest, FoldersAreListedNewestFirstAndUnreadableOnesAreNamedInTheFooter)
{
    // The creation dates set the expected order, not the folder names or the order written: 2026
    // New, 2025 Middle, 2024 Old. Middle's upper-case extension is still expected to be listed.
    writeSessionFile("Old.vtpr", R"({"Title":"Old","UUID":"u1","CreationDate":"2024-01-02T10:00:00Z"})");
    writeSessionFile("New.vtpr", R"({"Title":"New","UUID":"u2","CreationDate":"2026-05-01T10:00:00Z"})");
    writeSessionFile("Middle.VTPR", R"({"Title":"Middle","UUID":"u3","CreationDate":"2025-03-01T10:00:00Z"})");
    // A cut-off JSON document and a folder without Session.json are both expected to be named in
    // the footer and kept out of the rows. The folder without the extension appears in no row.
    writeSessionFile("Broken.vtpr", R"({"Title": "Bro)");
    fs::create_directories(Sandbox::documents() / "Empty.vtpr");
    fs::create_directories(Sandbox::documents() / "NotASession");

    KRSessionsViewController* list = openList();
    std::vector<std::string> titles;
    for (const auto& entry : list->entries())
        titles.push_back(entry.title());
    EXPECT_EQ(titles, (std::vector<std::string> { "New", "Middle", "Old" }));
    EXPECT_FALSE(list->noSavedSessions());
    // Section 0's footer carries the names of the unreadable folders.
    const QString footer = list->titleForFooter(list->tableView(), 0);
    EXPECT_TRUE(footer.contains("Broken.vtpr")) << footer.toStdString();
    EXPECT_TRUE(footer.contains("Empty.vtpr")) << footer.toStdString();
    EXPECT_EQ(list->tableView()->numberOfRows(0), 3);
}

// Sessions of one title are told apart by what each row says beside it: when the session
// was made and how long it runs (to the end of its last segment).
TEST_F(KRSessionsListTest, RowsOfOneTitleShowTheirDateAndLength)
{
    writeSessionFile("Song.vtpr", R"({"Title":"Song","UUID":"u1","CreationDate":"2024-01-02T10:00:00Z"})");
    writeSessionFile("Song-2.vtpr", R"({"Title":"Song","UUID":"u2","CreationDate":"2025-03-01T10:00:00Z"})");
    // Song-2's tracks end at 60 + 7.4 = 67.4 s and 3 + 1 = 4 s. The later end, 67.4, is expected
    // as 1:07, whole seconds only. Song has no Tracks.json and is expected to show 0:00.
    std::ofstream(Sandbox::documents() / "Song-2.vtpr" / "Tracks.json")
        << R"([{"Segments":[{"Range":{"Location":60,"Duration":7.4}}]},)"
        << R"({"Segments":[{"Range":{"Location":1,"Duration":2}},{"Range":{"Location":3,"Duration":1}}]}])";
    KRSessionsViewController* list = openList();
    ASSERT_EQ(list->tableView()->numberOfRows(0), 2);
    std::vector<QString> details;
    for (int row = 0; row < 2; ++row) {
        VNTableViewCell* cell = list->tableView()->cellForRow({ 0, row });
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->accessibleName(), "Song");
        // The detail text doubles as the accessible description, so a screen reader tells the two
        // rows apart too.
        EXPECT_EQ(cell->accessibleDescription(), cell->detailTextLabel()->text());
        details.push_back(cell->detailTextLabel()->text());
    }
    // Builds the expected date the way the row should: the UTC time turned local and printed in
    // the current locale's short format, so the test holds in any time zone.
    const auto when = [](const char* iso) {
        return QLocale().toString(QDateTime::fromString(iso, Qt::ISODate).toLocalTime(), QLocale::ShortFormat);
    };
    // Newest first, so Song-2 from 2025 heads the list.
    EXPECT_EQ(details,
        (std::vector<QString> { when("2025-03-01T10:00:00Z") + QString::fromUtf8(" \u00b7 1:07"),
            when("2024-01-02T10:00:00Z") + QString::fromUtf8(" \u00b7 0:00") }));
}

TEST_F(KRSessionsListTest, WithNoSessionsTheListSaysSo)
{
    KRSessionsViewController* list = openList();
    EXPECT_TRUE(list->noSavedSessions());
    EXPECT_EQ(list->tableView()->numberOfRows(0), 0);
    EXPECT_EQ(list->tableView()->numberOfSections(), 3) << "the no-sessions section shows";
}

TEST_F(KRSessionsListTest, TheCurrentRowIsCheckedKeptAndOnlyDeselectedOthersCanBeDeleted)
{
    auto current = savedSession("Current");
    // A copy of the current session's folder: the same UUID, another session.
    writeSessionFile(
        "Other.vtpr", R"({"Title":"Other","UUID":")" + current->uuid() + R"(","CreationDate":"2000-01-01T00:00:00Z"})");
    // Other's date of 2000 puts it below Current, which was made just now. Both share one UUID,
    // yet only row 0 is expected to carry the check mark, so the current row is told by more than
    // the UUID.
    KRSessionsViewController* list = openList();
    ASSERT_EQ(list->entries().size(), 2u);
    ASSERT_EQ(list->entries()[0].title(), "Current");
    VNTableView* table = list->tableView();
    EXPECT_EQ(table->cellForRow({ 0, 0 })->accessoryType(), VNTableViewCell::Accessory::Checkmark);
    EXPECT_EQ(table->cellForRow({ 0, 1 })->accessoryType(), VNTableViewCell::Accessory::None);

    // Asking to delete the current row is expected to raise no alert and to leave its folder on
    // disk.
    table->requestDelete({ 0, 0 });
    EXPECT_EQ(shownAlert(), nullptr) << "the current session is never offered for deletion";
    EXPECT_TRUE(fs::exists(current->url()));
    // Selecting the row that is already current is expected to keep the very same session object.
    table->selectRow({ 0, 0 });
    EXPECT_EQ(model().currentSession(), current) << "tapping it changes nothing";

    // The Delete key asks; Escape keeps the folder, "Delete Session" removes it.
    for (const bool confirm : { false, true }) {
        table->requestDelete({ 0, 1 });
        VNAlertView* question = shownAlert();
        ASSERT_NE(question, nullptr);
        EXPECT_NE(question->message().indexOf("Other"), -1) << question->message().toStdString();
        EXPECT_EQ(question->buttonTitleAtIndex(question->destructiveButtonIndex()), "Delete Session");
        if (confirm)
            answer(question, question->destructiveButtonIndex());
        else
            question->reject();
        // Rejecting keeps the folder, while the destructive button removes it. After that only the
        // current entry remains.
        EXPECT_EQ(fs::exists(Sandbox::documents() / "Other.vtpr"), !confirm);
    }
    EXPECT_EQ(list->entries().size(), 1u);
}

TEST_F(KRSessionsListTest, OpeningASessionReplacesTheCurrentOne)
{
    auto wanted = savedSession("Wanted");
    auto current = savedSession("Current");
    // The added track leaves an undo step that must not survive the switch.
    model().addTrack(KRTrackFactory::trackOfType(1, 16, 44100)); // an undoable edit
    KRSessionsViewController* list = openList();
    ASSERT_EQ(list->entries().size(), 2u);
    // Both sessions are saved moments apart, so the row of Wanted is found by title rather than
    // assumed.
    const int row = list->entries()[0].title() == "Wanted" ? 0 : 1;
    // The watch starts after the list is open, so its log and registration record cover only the
    // switch.
    SessionChangeWatch watch(model());
    list->tableView()->selectRow({ 0, row });
    ASSERT_TRUE(waitFor([&] { return model().currentSession() && model().currentSession()->title() == "Wanted"; }));
    const std::string log = watch.log();
    // No line captured on stderr during the switch may mention UndoManager.
    EXPECT_EQ(log.find("UndoManager"), std::string::npos) << log;
    // Two notifications are expected, each with undo registration off: the current session taken
    // down, then Wanted made current. Afterwards registration must be back on, with an empty
    // history.
    EXPECT_EQ(watch.registrationOn, (std::vector<bool> { false, false })) << "taken down, then opened";
    EXPECT_EQ(model().currentSession()->uuid(), wanted->uuid());
    EXPECT_TRUE(model().undo().undoManager()->isUndoRegistrationEnabled());
    EXPECT_FALSE(model().undo().undoManager()->canUndo()) << "the history was the other session's";
}

// A session that cannot be opened changes nothing: the one that was open stays, with
// its undo history; the refusal is told.
TEST_F(KRSessionsListTest, ASessionThatFailsToOpenIsToldAndTheOpenOneStays)
{
    auto current = savedSession("Current");
    model().addTrack(KRTrackFactory::trackOfType(1, 16, 44100));
    loop.drain(); // the edit's undo step closes with the pass
    // A sample rate of 0 is expected to make opening fail, and the 2030 date puts Bad in the top
    // row.
    writeSessionFile("Bad.vtpr", R"({"Title":"Bad","UUID":"u5","CreationDate":"2030-01-01T00:00:00Z","SampleRate":0})");
    KRSessionsViewController* list = openList();
    ASSERT_EQ(list->entries()[0].title(), "Bad");
    SessionChangeWatch watch(model());
    list->tableView()->selectRow({ 0, 0 });
    // The failure arrives as an alert, so the test waits for one rather than for a session change.
    ASSERT_TRUE(waitFor([&] { return shownAlert() != nullptr; }));
    const std::string log = watch.log();
    EXPECT_EQ(log.find("UndoManager"), std::string::npos) << log;
    EXPECT_EQ(shownAlert()->title(), "Processing Error");
    // The old session, its one track and its undo step are expected to remain, with registration
    // back on. Any change notification seen meanwhile must have had registration off.
    EXPECT_EQ(model().currentSession(), current);
    EXPECT_EQ(current->tracks().size(), 1u);
    EXPECT_TRUE(model().undo().undoManager()->canUndo());
    EXPECT_TRUE(model().undo().undoManager()->isUndoRegistrationEnabled());
    for (const bool on : watch.registrationOn)
        EXPECT_FALSE(on);
}

class KRNewSessionTest : public SessionsTest {
protected:
    KRNewSessionViewController* form()
    {
        // Builds a new-session form in a fixture-held navigation controller. Asking for both views
        // builds them, so the form's rows and fields exist before the test reads them.
        auto* made = new KRNewSessionViewController(model());
        navigation = std::make_unique<VNNavigationController>(made);
        navigation->view();
        made->view();
        return made;
    }
    std::unique_ptr<VNNavigationController> navigation;
};

TEST_F(KRNewSessionTest, BlankNamesAreRefusedAndLeadingSpacesAreKept)
{
    KRNewSessionViewController* f = form();
    // An empty name and names made only of spaces, tabs and newlines are each expected to be
    // refused with the same alert, which is answered before the next try.
    for (const char* blank : { "", "   ", " \t\n " }) {
        f->setSessionName(blank);
        EXPECT_FALSE(f->create()) << '"' << blank << '"';
        ASSERT_NE(shownAlert(), nullptr);
        EXPECT_EQ(shownAlert()->title(), "Can't Create Session");
        EXPECT_EQ(shownAlert()->message(), "Please specify name of session");
        answer(shownAlert(), 0);
    }
    EXPECT_FALSE(model().currentSession());

    // makeSession is called directly with the form's settings, not through create. The title keeps
    // the leading spaces as typed, while the folder name shows each of them as a dash: "  Intro"
    // becomes --Intro.vtpr.
    KRNewSessionViewController::Settings settings = f->settings();
    settings.name = "  Intro";
    ASSERT_TRUE(KRNewSessionViewController::makeSession(model(), settings, nullptr));
    EXPECT_EQ(model().currentSession()->title(), "  Intro");
    EXPECT_EQ(model().currentSession()->url(), Sandbox::documents() / "--Intro.vtpr");
}

TEST_F(KRNewSessionTest, TheTempoKeepsItsWholePartWithinTenToSixHundred)
{
    KRNewSessionViewController* f = form();
    // The fractional part is dropped (98.6 to 98, 60.99 to 60), then the value is held within 10
    // to 600: 0.001 rises to 10 and 5e9 falls to 600.
    for (const auto& [typed, kept] : { std::pair { 98.6, 98.0 }, std::pair { 120.0, 120.0 }, std::pair { 60.99, 60.0 },
             std::pair { 0.001, 10.0 }, std::pair { 5e9, 600.0 } }) {
        f->setValue("tempo", typed);
        EXPECT_EQ(f->tempo(), kept) << typed;
    }
}

// What the fields show is what Create makes, Return pressed or not, and after a choice
// list came and went.
TEST_F(KRNewSessionTest, TypedValuesCountWithoutReturn)
{
    KRNewSessionViewController* f = form();
    // Finds a field by its accessible name, searching every row of every section, so the test
    // types where a user would. Returns null when no field has that title.
    auto field = [&](const char* title) -> QLineEdit* {
        for (int s = 0; s < f->tableView()->numberOfSections(); ++s)
            for (int r = 0; r < f->tableView()->numberOfRows(s); ++r)
                for (QLineEdit* edit : f->tableView()->cellForRow({ s, r })->findChildren<QLineEdit*>())
                    if (edit->accessibleName() == title)
                        return edit;
        return nullptr;
    };
    ASSERT_TRUE(field("Name") && field("Tempo"));
    QTest::keyClicks(field("Name"), "Slow Song");
    // Cleared first, so the typed text replaces the default tempo rather than adding to it.
    field("Tempo")->clear();
    QTest::keyClicks(field("Tempo"), "98.6");
    f->selectSampleRate(); // pushed over the form, chosen, popped: the form reloads
    auto* navigation = qobject_cast<VNNavigationController*>(f->parent());
    ASSERT_TRUE(navigation);
    auto* rates = qobject_cast<VNListViewController*>(navigation->topViewController());
    ASSERT_TRUE(rates);
    // Row 6 is expected to stand for 48000, the rate checked at the end, and choosing it pops the
    // list.
    rates->tableView()->selectRow({ 0, 6 });
    ASSERT_EQ(navigation->topViewController(), f);
    // After the reload the tempo typed as 98.6 shows truncated as 98.000, so the typed text was
    // taken without Return.
    EXPECT_EQ(field("Tempo")->text(), "98.000");
    QTest::keyClicks(field("Genre"), "Blues");
    ASSERT_TRUE(f->create());
    ASSERT_TRUE(waitFor([&] { return model().currentSession() != nullptr; }));
    const auto& made = model().currentSession();
    EXPECT_EQ(made->title(), "Slow Song");
    EXPECT_EQ(made->genre(), "Blues");
    EXPECT_EQ(made->tempo(), 98.0);
    EXPECT_EQ(made->sampleRate(), 48000u);
}

TEST_F(KRNewSessionTest, AChosenFormatBecomesTheCurrentSessionWithItsArmedMicTrack)
{
    KRNewSessionViewController* f = form();
    int announced = 0;
    // Counts new-session announcements on the default center so the test can require exactly one.
    // The observer is removed at the end.
    auto token = NotificationCenter::defaultCenter().addObserver(
        KRNewSessionCreatedNotification, nullptr, [&](const Notification&) { ++announced; });
    f->setSessionName("Waltz");
    f->selectSampleRate();
    auto* rates = qobject_cast<VNListViewController*>(navigation->topViewController());
    ASSERT_NE(rates, nullptr);
    // With no choice made the list checks row 5, the 44100 rate. The rows picked next are expected
    // to give 96000, float and 3/4.
    EXPECT_EQ(rates->selectedItemIndex(), 5u) << "44100 is checked";
    rates->tableView()->selectRow({ 0, 7 });
    f->selectSampleFormat();
    qobject_cast<VNListViewController*>(navigation->topViewController())->tableView()->selectRow({ 0, 2 });
    f->selectTimeSignature();
    qobject_cast<VNListViewController*>(navigation->topViewController())->tableView()->selectRow({ 0, 1 });
    EXPECT_EQ(f->value("sampleRate").toString(), "96000");
    EXPECT_EQ(f->value("sampleFormat").toString(), "float");
    EXPECT_EQ(f->value("timeSignature").toString(), "3/4");

    SessionChangeWatch watch(model());
    ASSERT_TRUE(f->create());
    ASSERT_TRUE(waitFor([&] { return model().currentSession() != nullptr; }));
    const std::string log = watch.log();
    EXPECT_EQ(log.find("UndoManager"), std::string::npos) << log;
    // Making the session posts one change, with undo registration off.
    EXPECT_EQ(watch.registrationOn, (std::vector<bool> { false }));
    EXPECT_TRUE(model().undo().undoManager()->isUndoRegistrationEnabled());
    EXPECT_FALSE(model().undo().undoManager()->canUndo()) << "making the session is no edit";
    const auto& session = model().currentSession();
    EXPECT_EQ(session->sampleRate(), 96000u);
    // The float format is expected to be stored as 32.
    EXPECT_EQ(session->sampleFormat(), 32);
    EXPECT_EQ(session->timeSignature(), (KRTimeSignature { 3, 4 }));
    // A new session is expected to hold one recordable type-1 track on the mic input.
    ASSERT_EQ(session->tracks().size(), 1u);
    EXPECT_EQ(session->tracks()[0]->type(), 1);
    EXPECT_EQ(session->tracks()[0]->input(), "mic");
    EXPECT_TRUE(session->tracks()[0]->recordable());
    EXPECT_TRUE(fs::exists(session->url() / "Session.json"));
    EXPECT_EQ(announced, 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// The first launch's form cannot be cancelled back to a session there is not: leaving it
// (Escape, its close button) closes the window, which quits; nothing was made to lose.
TEST_F(KRNewSessionTest, TheFirstLaunchCannotCancelAndLeavingItClosesTheWindow)
{
    // The flag is set before the form is built. Building the first form is expected to use it up,
    // so a form built afterwards can cancel.
    model().setIsFirstSession(true);
    KRNewSessionViewController* first = form();
    EXPECT_FALSE(first->canCancel());
    EXPECT_FALSE(model().isFirstSession());
    auto* later = new KRNewSessionViewController(model());
    later->view();
    EXPECT_TRUE(later->canCancel());
    delete later;

    // A root view controller whose view sits in a shown window gives cancel a window to close, and
    // the test waits up to 5 s for it to hide. Both settings are undone at the end, before the
    // local window and root are destroyed.
    VNViewController root;
    QWidget window;
    root.view()->setParent(&window);
    window.show();
    VNViewController::setRootViewController(&root);
    first->cancel();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    EXPECT_FALSE(model().currentSession());
    VNViewController::setRootViewController(nullptr);
    root.view()->setParent(nullptr);
}

TEST_F(SessionsTest, LeavingTheCurrentSessionScreenAfterAnEditWritesOnce)
{
    auto session = savedSession("Edited");
    const fs::path file = session->url() / "Session.json";
    {
        KRCurrentSessionViewController screen(model());
        screen.view();
        // The genre is held in memory while the screen is open: Session.json has no Genre until
        // the screen goes.
        screen.setValue("currentSessionGenre", "Folk");
        screen.setValue("currentSessionName", "   ");
        EXPECT_EQ(session->title(), "Edited") << "a blank title is not taken";
        EXPECT_FALSE(Value::readJSONFile(file)->contains("Genre"));
    }
    EXPECT_EQ(Value::readJSONFile(file)->operator[]("Genre").stringValue(), "Folk");
    // The file's write time after the first save is the baseline that the untouched screen must
    // leave unchanged.
    const auto written = fs::last_write_time(file);
    {
        KRCurrentSessionViewController untouched(model());
        untouched.view();
    }
    EXPECT_EQ(fs::last_write_time(file), written) << "no edit, no write";
}

// A name cleared and left (Return, Tab) is not taken: the session keeps its name, the user
// is told why, and the keyboard is back in the name to type another.
TEST_F(SessionsTest, ABlankNameIsRefusedAloudAndTheKeyboardStaysOnTheName)
{
    auto session = savedSession("Kept");
    // The screen is put in a shown, active window so key presses and focus behave as they would
    // for a user. viewWillAppear is called by hand because nothing pushes this screen.
    KRCurrentSessionViewController screen(model());
    QWidget window;
    window.resize(320, 400);
    screen.view()->setParent(&window);
    screen.view()->resize(320, 400);
    screen.viewWillAppear(false);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* row = qobject_cast<KZTextFieldCell*>(screen.tableView()->cellForRow({ 0, 0 }));
    ASSERT_NE(row, nullptr);
    QLineEdit* name = row->textField();
    // Each way of leaving the field must raise the alert, keep the old title in both model and
    // field, and put focus back on the name.
    for (const Qt::Key left : { Qt::Key_Return, Qt::Key_Tab }) {
        SCOPED_TRACE(left == Qt::Key_Return ? "Return" : "Tab");
        name->setFocus();
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Delete);
        QTest::keyClick(name, left);
        VNAlertView* alert = shownAlert();
        ASSERT_NE(alert, nullptr) << "refused without a word";
        EXPECT_EQ(alert->objectName(), "cantRenameSessionAlert");
        EXPECT_TRUE(alert->message().contains("Kept")) << alert->message().toStdString();
        EXPECT_EQ(session->title(), "Kept");
        EXPECT_EQ(name->text(), "Kept");
        answer(alert, 0);
        alerts.clear(); // answered, it goes with the next events
        EXPECT_TRUE(name->hasFocus()) << "the keyboard is not on the name";
    }
    // Detaches the screen's view before the window goes. The window is declared after the screen,
    // so it is destroyed first and would otherwise take the view with it.
    screen.view()->setParent(nullptr);
}

} // namespace
