/*
 * Tests KRSessionController's save and close flows and the session menu's commands against real
 * session folders in the sandbox's documents directory. Each flow starts with a completion
 * callback that fills an optional Outcome. The test then waits until either the callback has run
 * or an alert is shown, answers the alert, and checks the files on disk, the model's current
 * session, the last-session default and the undo stack. The menu tests present a
 * SessionMenuViewController in a popover over a host widget and perform its rows by name. The last
 * test checks that the same actions are wired to the main window's keys.
 */
#include "SessionsTestSupport.h"

#include "FileURL.h"
#include "KRAudioSegment.h"
#include "KRSessionActions.h"
#include "KRSessionController.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "Sandbox.h"
#include "SessionMenuViewController.h"
#include "UserDefaults.h"
#include "VNNavigationPopoverController.h"
#include "VNTableViewCell.h"

#include "KRMainViewController.h"
#include "KRScreenRegistry.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// Holds what a save or close completion reported; wrapping it in std::optional separates "not
// answered yet" from an answered failure.
struct Outcome {
    bool success = false;
    Error error;
};

class KRSessionControllerTest : public SessionsTest {
protected:
    // Starts a save and waits until the completion has run or an alert is up. An empty result
    // means the wait ended without an answer, typically because a prompt such as the name prompt
    // is waiting for the user.
    std::optional<Outcome> save(const std::shared_ptr<KRSoundSession>& session)
    {
        std::optional<Outcome> outcome;
        KRSessionController::saveSession(model(), session, [&](bool ok, const Error& e) {
            outcome = Outcome { ok, e };
        });
        waitFor([&] { return outcome || shownAlert(); });
        return outcome;
    }
    // A successful save is expected to record the session folder here as an absolute URL string,
    // which the tests compare against FileURL::absoluteString of the folder.
    std::string lastSessionURL() const { return UserDefaults::standard().stringForKey(KRLastSessionURLDefault); }
};

// The session's title already matches its folder name, so the save rewrites Session.json in the
// same folder and keeps the same session object current. It must also clear the saving state it
// set.
TEST_F(KRSessionControllerTest, ATitledSessionWhoseFolderMatchesIsSavedInPlaceAndStaysCurrent)
{
    auto session = savedSession("Demo");
    const fs::path folder = session->url();
    session->setGenre("Jazz");

    auto outcome = save(session);
    ASSERT_TRUE(outcome && outcome->success) << (outcome ? outcome->error.description : "no answer");
    EXPECT_EQ(session->url(), folder);
    EXPECT_EQ(model().currentSession(), session) << "nothing moved, nothing reopened";
    EXPECT_EQ(Value::readJSONFile(folder / "Session.json")->operator[]("Genre").stringValue(), "Jazz");
    EXPECT_EQ(lastSessionURL(), FileURL::absoluteString(folder));
    EXPECT_FALSE(model().isSessionSavingState());
}

// A new title moves the folder to documents/<title>.vtpr and the session is opened again from
// there. That is why the current session is checked by URL and title rather than by pointer.
TEST_F(KRSessionControllerTest, RenamingMovesTheFolderAndTheReopenedSessionBecomesCurrent)
{
    auto session = savedSession("Song");
    const fs::path old = session->url();
    session->setTitle("Ballad");

    auto outcome = save(session);
    ASSERT_TRUE(outcome && outcome->success) << (outcome ? outcome->error.description : "no answer");
    const fs::path moved = Sandbox::documents() / "Ballad.vtpr";
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(moved / "Session.json"));
    ASSERT_TRUE(model().currentSession());
    EXPECT_EQ(model().currentSession()->url(), moved);
    EXPECT_EQ(model().currentSession()->title(), "Ballad");
    EXPECT_EQ(lastSessionURL(), FileURL::absoluteString(moved));
}

// The folder is named after "Song", and "SONG" differs only in case. That counts as a match, so
// nothing is moved and the same object stays current.
TEST_F(KRSessionControllerTest, ATitleTheFolderNameHoldsInAnotherCaseIsSavedInPlace)
{
    auto session = savedSession("Song");
    const fs::path folder = session->url();
    session->setTitle("SONG");
    auto outcome = save(session);
    ASSERT_TRUE(outcome && outcome->success);
    EXPECT_EQ(session->url(), folder);
    EXPECT_EQ(model().currentSession(), session);
}

// An untitled session cannot be saved without a name, so save() returns empty while the "Save
// As..." prompt waits.
TEST_F(KRSessionControllerTest, TheNamePromptRefusesBlankNames)
{
    auto session = untitledSession();
    auto outcome = save(session);
    ASSERT_FALSE(outcome);
    VNAlertView* prompt = shownAlert();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->title(), "Save As...");
    QLineEdit* field = prompt->textFieldAtIndex(0);
    QPushButton* saveButton = prompt->buttonAtIndex(prompt->firstOtherButtonIndex());
    // Save is enabled only when the text is non-empty after trimming whitespace: "\t\n" and "   "
    // disable it, while " a" enables it.
    for (const auto& [text, enabled] : std::vector<std::pair<QString, bool>> {
             { "", false }, { "   ", false }, { "\t\n", false }, { " a", true }, { "Take 1", true } }) {
        field->setText(text);
        EXPECT_EQ(saveButton->isEnabled(), enabled) << text.toStdString();
    }
    // The model is in the saving state for as long as the prompt is open. Answering with button 0
    // must leave the session untitled and end that state.
    EXPECT_TRUE(model().isSessionSavingState());
    answer(prompt, 0);
    EXPECT_FALSE(session->title());
    EXPECT_FALSE(model().isSessionSavingState());
}

TEST_F(KRSessionControllerTest, ACancelledPromptAnswersNoWithCode3072)
{
    auto session = untitledSession();
    std::optional<Outcome> outcome;
    KRSessionController::saveSession(model(), session, [&](bool ok, const Error& e) { outcome = Outcome { ok, e }; });
    answer(shownAlert(), 0);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->success);
    EXPECT_EQ(outcome->error.domain, kCocoaErrorDomain);
    EXPECT_EQ(outcome->error.code, 3072);
}

TEST_F(KRSessionControllerTest, NamingAnUntitledSessionSavesItUnderThatName)
{
    auto session = untitledSession();
    const fs::path untitled = session->url();
    std::optional<Outcome> outcome;
    KRSessionController::saveSession(model(), session, [&](bool ok, const Error& e) { outcome = Outcome { ok, e }; });
    // The name is entered with surrounding spaces. The stored title is trimmed ("First Take"), the
    // folder name puts a hyphen in place of the space ("First-Take.vtpr"), and the untitled folder
    // is gone afterwards.
    answer(shownAlert(), 1, "  First Take ");
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->success) << outcome->error.description;
    ASSERT_TRUE(model().currentSession());
    EXPECT_EQ(model().currentSession()->title(), "First Take") << "the name is trimmed";
    EXPECT_EQ(model().currentSession()->url(), Sandbox::documents() / "First-Take.vtpr");
    EXPECT_FALSE(fs::exists(untitled));
}

// An untitled session with no tracks has nothing worth keeping. Closing it shows no alert, deletes
// its folder, and clears the current session synchronously, before the completion arrives.
TEST_F(KRSessionControllerTest, ClosingAnEmptyUntitledSessionDeletesItsFolderWithoutAsking)
{
    auto session = untitledSession();
    const fs::path folder = session->url();
    std::optional<Outcome> outcome;
    KRSessionController::closeSession(model(), session, [&](bool ok, const Error& e) { outcome = Outcome { ok, e }; });
    EXPECT_FALSE(model().currentSession()) << "taken down at once";
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->success);
    EXPECT_TRUE(alerts.empty());
    EXPECT_FALSE(fs::exists(folder));
}

// A new session (what Close leaves: its default track) that nobody changed closes
// without a question; anything a user did to it asks, also once it was saved and opened
// again, and a question answered with Cancel keeps it.
TEST_F(KRSessionControllerTest, OnlyANewSessionNobodyChangedClosesWithoutAQuestion)
{
    using Change = std::function<void(KRModel&, const std::shared_ptr<KRSoundTrack>&)>;
    // Flushes the current session to disk, drops it, and reopens it from its URL. Installing the
    // reopened session is bracketed by disabling undo registration so that the switch itself is
    // not recorded as an undoable step.
    const auto reopen = [](KRModel& m) {
        const std::shared_ptr<KRSoundSession> session = m.currentSession();
        ASSERT_TRUE(m.sessionManager().flushSession(*session));
        m.setCurrentSession(nullptr);
        auto opened = m.sessionManager().openSessionAtURL(session->url());
        ASSERT_TRUE(opened);
        m.undo().undoManager()->disableUndoRegistration();
        m.setCurrentSession(opened);
        m.undo().undoManager()->enableUndoRegistration();
    };
    // Writes a small PCM WAV file into the session folder and imports it as a segment in the
    // track's format. The header is standard RIFF: chunk size 36 + 8820, a 16-byte fmt chunk,
    // format 1, one channel, 44100 Hz, byte rate 88200 (44100 × 2 bytes), block align 2 and 16
    // bits. That gives 8820 data bytes, which is 4410 samples or 0.1 s.
    const auto addSegment = [](KRModel& m, const std::shared_ptr<KRSoundTrack>& track) {
        const fs::path wave = m.currentSession()->url() / "take.wav";
        const std::string data(8820, '\x10');
        // Little-endian encoding of the low `bytes` bytes of v, as WAV headers require; for
        // example, le(16, 4) yields the bytes 10 00 00 00.
        const auto le = [](uint32_t v, int bytes) {
            std::string out;
            for (int i = 0; i < bytes; ++i)
                out += char(v >> (8 * i));
            return out;
        };
        std::ofstream(wave, std::ios::binary)
            << "RIFF" << le(36 + 8820, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2) << le(44100, 4)
            << le(88200, 4) << le(2, 2) << le(16, 2) << "data" << le(8820, 4) << data;
        Error error;
        auto segment
            = KRAudioSegment::segmentWithContentsOfURL(wave, *track->format(), m.currentSession()->url(), &error);
        ASSERT_TRUE(segment) << error.description;
        track->addSegment(segment);
    };
    // Each row gives a label, a change applied to the fresh session's single default track, and
    // whether closing must then ask. Undoing an added track still asks, and a reopened untouched
    // session does not.
    const std::vector<std::tuple<const char*, Change, bool>> cases = {
        { "nothing", [](KRModel&, auto&) {}, false },
        { "the delay set back as the window does for a new session",
            [](KRModel& m, auto&) { m.resetEffectsForNewSession(); }, false },
        { "saved and opened again", [&](KRModel& m, auto&) { reopen(m); }, false },
        { "the default track's volume", [](KRModel& m, auto& track) { m.setVolume(0.5f, track); }, true },
        { "the default track disarmed", [](KRModel& m, auto& track) { m.setTrackRecordable(track, false); }, true },
        { "the default track renamed", [](KRModel&, auto& track) { track->setTitleTrack("Voice"); }, true },
        { "a take imported", addSegment, true },
        { "a take, saved and opened again",
            [&](KRModel& m, auto& track) {
                addSegment(m, track);
                // Emptying the undo history before reopening means the expected question can only
                // come from the take stored in the session, not from pending undo steps.
                m.undo().undoManager()->removeAllActions();
                reopen(m);
            },
            true },
        { "a track added", [](KRModel& m, auto&) { m.addTrack(KRTrackFactory::trackOfType(2, 16, 44100)); }, true },
        { "a track added, then undone",
            [](KRModel& m, auto&) {
                m.addTrack(KRTrackFactory::trackOfType(2, 16, 44100));
                m.undo().undoManager()->undo();
            },
            true },
        { "the tempo", [](KRModel& m, auto&) { m.setTempo(90); }, true },
        { "the reverb's settings",
            [](KRModel& m, auto&) {
                // ASSERT_TRUE inside a lambda returns only from the lambda, which is why the loop
                // checks HasFatalFailure right after applying the change.
                ASSERT_TRUE(m.setEffectParameters("vornak_reverb", { { "Mix", Value(0.9) } }));
            },
            true },
        { "an automation mark",
            [](KRModel&, auto& track) {
                ASSERT_TRUE(track->addAutomationMark({ 1.0f, 0.5f }, std::string(kKRVolumeParameter)));
            },
            true },
        { "an author", [](KRModel& m, auto&) { m.currentSession()->setAuthor("me"); }, true },
    };
    for (const auto& [what, change, asks] : cases) {
        SCOPED_TRACE(what);
        // Each case starts from a newly made session, and the check below requires exactly one
        // default track, the one each change receives.
        KRSessionController::makeFreshSession(model());
        ASSERT_TRUE(model().currentSession());
        ASSERT_EQ(model().currentSession()->tracks().size(), 1u);
        change(model(), model().currentSession()->tracks().front());
        if (HasFatalFailure())
            return;
        const auto session = model().currentSession();
        const fs::path folder = session->url();
        std::optional<Outcome> outcome;
        KRSessionController::closeSession(model(), session, [&](bool ok, const Error& e) {
            outcome = Outcome { ok, e };
        });
        // Either ending is allowed here; whether an alert appeared is then compared with the
        // case's expectation.
        ASSERT_TRUE(waitFor([&] { return outcome || shownAlert(); }));
        EXPECT_EQ(shownAlert() != nullptr, asks);
        if (VNAlertView* prompt = shownAlert()) {
            EXPECT_EQ(prompt->message(), "Do you want to save current session?");
            // Cancel must leave the session current and its folder on disk. The test then tears
            // both down itself so the next case starts from nothing.
            answer(prompt, prompt->cancelButtonIndex());
            EXPECT_EQ(model().currentSession(), session);
            EXPECT_TRUE(fs::exists(folder));
            model().setCurrentSession(nullptr);
            fs::remove_all(folder);
        } else {
            ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
            EXPECT_TRUE(outcome->success) << outcome->error.description;
            EXPECT_FALSE(fs::exists(folder));
        }
        // Clears any undo or redo steps the case left, such as the undone track add, so they
        // cannot affect the next case.
        model().undo().undoManager()->removeAllActions();
    }
}

// Cancel (Escape, closing the prompt) keeps the session current and every file in
// place; Save names and saves it; only the destructive "Delete Session", never the
// default button, removes the folder.
TEST_F(KRSessionControllerTest, ClosingAnUntitledSessionWithTracksAsksAndEachAnswerIsHonoured)
{
    // Escape is the prompt being rejected, as when the dialog is dismissed; Cancel is pressing the
    // cancel button. Both must keep the session.
    enum Answer { Escape, Cancel, Save, Delete };
    for (const Answer choice : { Escape, Cancel, Save, Delete }) {
        SCOPED_TRACE(int(choice));
        auto session = untitledSession();
        const fs::path folder = session->url();
        // Adding a track makes the untitled session non-empty, so closing it has to ask instead of
        // deleting silently.
        model().addTrack(KRTrackFactory::trackOfType(1, 16, 44100));
        std::optional<Outcome> outcome;
        KRSessionController::closeSession(model(), session, [&](bool ok, const Error& e) {
            outcome = Outcome { ok, e };
        });
        VNAlertView* prompt = shownAlert();
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(model().currentSession(), session) << "asked before anything is taken down";
        EXPECT_EQ(prompt->message(), "Do you want to save current session?");
        EXPECT_EQ(prompt->buttonTitleAtIndex(prompt->cancelButtonIndex()), "Cancel");
        EXPECT_EQ(prompt->buttonTitleAtIndex(prompt->defaultButtonIndex()), "Save");
        EXPECT_EQ(prompt->buttonTitleAtIndex(prompt->destructiveButtonIndex()), "Delete Session");
        switch (choice) {
        case Escape:
            prompt->reject();
            break;
        case Cancel:
            answer(prompt, prompt->cancelButtonIndex());
            break;
        case Save:
            answer(prompt, prompt->firstOtherButtonIndex(), "Kept");
            break;
        case Delete:
            answer(prompt, prompt->destructiveButtonIndex());
            break;
        }
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
        const bool kept = choice == Escape || choice == Cancel;
        EXPECT_EQ(outcome->success, !kept) << outcome->error.description;
        if (kept) {
            EXPECT_TRUE(KRSessionController::isCancelledByUser(outcome->error));
            EXPECT_EQ(model().currentSession(), session);
            EXPECT_FALSE(session->title());
        } else {
            EXPECT_EQ(model().currentSession(), nullptr);
        }
        // Tracks.json stays in the original folder only when the session was kept; Save moves it
        // to Kept.vtpr and Delete removes it.
        EXPECT_EQ(fs::exists(folder / "Tracks.json"), kept);
        EXPECT_EQ(fs::exists(Sandbox::documents() / "Kept.vtpr" / "Tracks.json"), choice == Save);
        // Removes the saved copy so that the next iteration's Save does not find the title "Kept"
        // already in use.
        fs::remove_all(Sandbox::documents() / "Kept.vtpr");
    }
}

// A save under a title another session already shows asks before anything is named or
// written: Cancel changes nothing, Keep Both (the default) saves beside it, Replace
// deletes the other only once the save is done. The title is matched as the list shows
// it, case aside; the close prompt's Save asks the same.
TEST_F(KRSessionControllerTest, SavingUnderATitleInUseAsksFirstAndKeepsBothByDefault)
{
    // CloseThenKeepBoth reaches the same title question through the close prompt's Save button
    // instead of a plain save.
    enum Answer { Cancel, KeepBoth, Replace, CloseThenKeepBoth };
    for (const Answer choice : { Cancel, KeepBoth, Replace, CloseThenKeepBoth }) {
        SCOPED_TRACE(int(choice));
        // A saved "Evening" session is recreated every iteration, because the previous iteration's
        // cleanup (and Replace) removed it.
        const fs::path older = savedSession("Evening")->url();
        auto session = untitledSession();
        model().addTrack(KRTrackFactory::trackOfType(1, 16, 44100));
        std::optional<Outcome> outcome;
        auto done = [&](bool ok, const Error& e) { outcome = Outcome { ok, e }; };
        if (choice == CloseThenKeepBoth)
            KRSessionController::closeSession(model(), session, done);
        else
            KRSessionController::saveSession(model(), session, done);
        // "evening" matches "Evening" only when case is ignored, so this answer must raise the
        // title-taken question.
        answer(shownAlert(), 1, "evening");
        ASSERT_TRUE(
            waitFor([&] { return outcome || (shownAlert() && shownAlert()->objectName() == "titleTakenAlert"); }));
        ASSERT_FALSE(outcome) << "asked before saving";
        VNAlertView* question = shownAlert();
        EXPECT_EQ(question->buttonTitleAtIndex(question->defaultButtonIndex()), "Keep Both");
        EXPECT_EQ(question->buttonTitleAtIndex(question->destructiveButtonIndex()), "Replace");
        EXPECT_FALSE(session->title()) << "nothing is named before the answer";
        EXPECT_EQ(model().currentSession(), session);
        // Cancel maps to the cancel button, Replace to the destructive button, and both Keep Both
        // variants to the default button.
        answer(question,
            choice == Cancel        ? question->cancelButtonIndex()
                : choice == Replace ? question->destructiveButtonIndex()
                                    : question->defaultButtonIndex());
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->success, choice != Cancel) << outcome->error.description;
        // The older session's Session.json disappears only with Replace, and only once the new
        // save has finished.
        EXPECT_EQ(fs::exists(older / "Session.json"), choice != Replace);
        if (choice == Cancel) {
            EXPECT_TRUE(KRSessionController::isCancelledByUser(outcome->error));
            EXPECT_FALSE(session->title());
            EXPECT_EQ(model().currentSession(), session);
            EXPECT_FALSE(model().isSessionSavingState());
        } else {
            EXPECT_EQ(session->title(), "evening");
            // Keep Both saves under the same title but into a different folder from the older
            // session.
            EXPECT_NE(session->url(), older);
            EXPECT_TRUE(fs::exists(session->url() / "Tracks.json"));
        }
        // Wiping the documents directory lets the next choice start with only the freshly saved
        // "Evening".
        model().setCurrentSession(nullptr);
        for (const auto& entry : fs::directory_iterator(Sandbox::documents()))
            fs::remove_all(entry.path());
    }
}

// The menu's commands, each through its QAction as a row, the key or a menu triggers it.
class SessionMenuTest : public SessionsTest {
protected:
    // Builds a new menu and popover on every call, presents it over the host, and performs the
    // named row as if it were tapped. The menu and popover members therefore always refer to the
    // most recent trigger.
    void trigger(const char* row)
    {
        menu = new SessionMenuViewController(model(), &actions);
        popover = VNNavigationPopoverController::create(menu);
        host.resize(1024, 768);
        popover->presentPopoverFromRect({ 10, 10, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
        menu->performAction(row, nullptr);
    }
    QWidget host;
    // The set the window makes; here the menu's own.
    KRSessionActions actions { model() };
    SessionMenuViewController* menu = nullptr;
    std::shared_ptr<VNNavigationPopoverController> popover;
};

TEST_F(SessionMenuTest, CloseLeavesANewDefaultSessionWithAnEmptyUndoHistory)
{
    auto session = untitledSession();
    // The added track is an undoable edit and the author makes the session non-empty, so Close
    // must ask. Answering Delete Session then discards it.
    model().addTrack(KRTrackFactory::trackOfType(2, 16, 44100)); // an undoable edit
    session->setAuthor("me");
    // Started after the edits, the watch records only what the close and the new session's
    // creation do.
    SessionChangeWatch watch(model());
    trigger("close:");
    answer(shownAlert(), shownAlert()->destructiveButtonIndex()); // Delete Session
    // Close completes once a different session is current, meaning the replacement default session
    // has been made.
    ASSERT_TRUE(waitFor([&] { return model().currentSession() && model().currentSession() != session; }));
    const std::string log = watch.log();
    // No UndoManager entry in the log and registration turned off during creation mean the new
    // session starts with nothing to undo. Registration must be back on afterwards.
    EXPECT_EQ(log.find("UndoManager"), std::string::npos) << log;
    EXPECT_EQ(watch.registrationOn.back(), false) << "the fresh session is made with registration off";
    EXPECT_TRUE(model().undo().undoManager()->isUndoRegistrationEnabled());
    const auto& fresh = model().currentSession();
    EXPECT_EQ(fresh->sampleRate(), 44100u);
    EXPECT_EQ(fresh->sampleFormat(), 16);
    ASSERT_EQ(fresh->tracks().size(), 1u);
    EXPECT_EQ(fresh->tracks()[0]->input(), "mic");
    EXPECT_TRUE(fresh->tracks()[0]->recordable());
    EXPECT_FALSE(model().undo().undoManager()->canUndo());
    EXPECT_FALSE(popover->isPopoverVisible());
}

// A close that cannot save keeps the session current with its edits, and says why;
// one the user cancelled changes nothing and says nothing.
TEST_F(SessionMenuTest, AFailedOrCancelledCloseKeepsTheSessionCurrent)
{
    auto session = savedSession("Gone");
    session->setGenre("Edited");
    // Removing the folder makes writing the edited session fail, so the close reports a
    // "Processing Error" and keeps the session and its unsaved genre.
    fs::remove_all(session->url()); // the folder vanished: writing it fails
    trigger("close:");
    ASSERT_TRUE(waitFor([&] { return shownAlert() != nullptr; }));
    EXPECT_EQ(shownAlert()->title(), "Processing Error");
    EXPECT_EQ(model().currentSession(), session);
    EXPECT_EQ(session->genre(), "Edited");
    // Dismisses the error alert so the cancelled-close half starts with no alert up.
    answer(shownAlert(), 0);

    auto untitled = untitledSession();
    model().addTrack(KRTrackFactory::trackOfType(1, 16, 44100));
    trigger("close:");
    ASSERT_NE(shownAlert(), nullptr);
    // Rejecting the save question cancels the close. The popover still closes, but no error alert
    // follows and the untitled session and its Session.json remain.
    shownAlert()->reject();
    EXPECT_TRUE(waitFor([&] { return !popover->isPopoverVisible(); }));
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_EQ(model().currentSession(), untitled);
    EXPECT_TRUE(fs::exists(untitled->url() / "Session.json"));
}

// Undo and Redo follow the stack: disabled, with a tooltip saying why, while it holds
// nothing; named after the step once it does, in the menu's row too; the row takes the
// step back and closes the menu.
TEST_F(SessionMenuTest, UndoAndRedoFollowTheStackAndNameTheStep)
{
    auto session = untitledSession();
    // Starts from an empty stack so both actions are disabled and their tooltips explain why.
    model().undo().undoManager()->removeAllActions();
    for (QAction* action : { actions.undo(), actions.redo() }) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        EXPECT_TRUE(action->toolTip().startsWith("There is nothing to")) << action->toolTip().toStdString();
    }
    // Performing a disabled row must do nothing, including showing no alert.
    trigger("undo:");
    EXPECT_EQ(shownAlert(), nullptr) << "a disabled command says nothing";

    const size_t tracks = session->tracks().size();
    model().addTrack(KRTrackFactory::trackOfType(2, 16, 44100));
    EXPECT_TRUE(actions.undo()->isEnabled());
    EXPECT_EQ(actions.undo()->text(), "Undo Add Track");
    EXPECT_FALSE(actions.redo()->isEnabled());
    // Redo is disabled, so the menu from this trigger stays open and its "undo" row can be
    // inspected below.
    trigger("redo:"); // disabled: the menu stays
    const auto* row = menu->view()->findChild<VNTableViewCell*>("undo");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->accessibleName(), "Undo Add Track");
    EXPECT_TRUE(row->isEnabled());
    // Undo removes the added track, closes the menu and enables Redo, which is named after the
    // same step.
    trigger("undo:");
    EXPECT_EQ(session->tracks().size(), tracks);
    EXPECT_FALSE(popover->isPopoverVisible());
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_FALSE(actions.undo()->isEnabled());
    ASSERT_TRUE(actions.redo()->isEnabled());
    EXPECT_EQ(actions.redo()->text(), "Redo Add Track");
    // Triggering the QAction directly, without the menu, redoes the step just as a key would.
    actions.redo()->trigger();
    EXPECT_EQ(session->tracks().size(), tracks + 1);
    EXPECT_EQ(actions.undo()->text(), "Undo Add Track");
}

TEST_F(SessionMenuTest, ExportAndShareWaitForTheirScreens)
{
    // With no presenter registered for Export, the action is disabled and carries a tooltip.
    // Registering one enables it with Ctrl+E.
    KRScreenRegistry::shared().clear();
    actions.updateEnabledStates();
    EXPECT_FALSE(actions.exportSession()->isEnabled());
    EXPECT_FALSE(actions.exportSession()->toolTip().isEmpty());
    int exported = 0;
    KRScreenRegistry::shared().setPresenter(KRScreenName::Export, [&](const KRScreenContext&) { ++exported; });
    actions.updateEnabledStates();
    ASSERT_TRUE(actions.exportSession()->isEnabled());
    EXPECT_EQ(actions.exportSession()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
    trigger("export:");
    EXPECT_EQ(exported, 1);
    EXPECT_FALSE(popover->isPopoverVisible());
    // Clears the registry and refreshes states so the presenter capturing the local counter is not
    // left behind for later tests.
    KRScreenRegistry::shared().clear();
    actions.updateEnabledStates();
}

} // namespace

// The root window answers the session keys from the moment its view exists, before the
// session menu ever opened; and no two actions of the window, the timeline's among them,
// share a key (Qt fires neither of two).
TEST_F(SessionMenuTest, TheSessionKeysAnswerFromLaunchAndNoTwoActionsShareAKey)
{
    untitledSession();
    KRScreenRegistry& registry = KRScreenRegistry::shared();
    registry.clear();
    // The real screens are registered first, then Export's presenter is replaced with a counter.
    registerSessionsScreens(registry, model());
    int exported = 0;
    registry.setPresenter(KRScreenName::Export, [&](const KRScreenContext&) { ++exported; });
    // Only the root view is built here; the menu is never opened, so any working key proves the
    // window made and attached its own actions.
    KRMainViewController root(model(), registry);
    QWidget* window = root.view();
    KRSessionActions* made = KRSessionActions::of(window);
    ASSERT_NE(made, nullptr) << "the window makes its own set";
    made->updateEnabledStates();
    for (QAction* action : { made->newSession(), made->open(), made->save(), made->close(), made->exportSession(),
             made->undo(), made->redo() })
        EXPECT_TRUE(window->actions().contains(action)) << action->objectName().toStdString();

    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QTest::keyClick(window, Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(exported, 1);
    bool undone = false;
    // The key test needs something on the stack. The wait lets Undo become enabled before Ctrl+Z
    // is sent.
    model().undo().undoManager()->registerUndo(this, [&] { undone = true; });
    ASSERT_TRUE(waitFor([this] { return model().undo().undoManager()->canUndo(); }));
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(undone);
    window->hide();

    // Showing the wave view adds the timeline and its actions to the window's children, so its
    // keys are part of the clash check.
    root.toggleWaveView(); // the timeline, with its editing keys
    // One action shown by two widgets (a button's default action) holds its key once.
    std::map<QString, QStringList> owners;
    // An action attached to two widgets would otherwise be counted twice under its own key; seen
    // lets each action be counted only once.
    std::set<QAction*> seen;
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (QWidget* widget : widgets)
        for (QAction* action : widget->actions())
            if (!action->shortcut().isEmpty() && seen.insert(action).second)
                owners[action->shortcut().toString()].append(action->objectName());
    for (const auto& [key, names] : owners)
        EXPECT_EQ(names.size(), 1) << key.toStdString() << " is taken by " << names.join(", ").toStdString();
    // These two keys must be found, which shows the scan actually covered both the window's and
    // the timeline's actions.
    EXPECT_TRUE(owners.count(QKeySequence(QKeySequence::Undo).toString()));
    EXPECT_TRUE(owners.count(QKeySequence(Qt::CTRL | Qt::Key_T).toString())) << "the timeline's split";
    registry.clear();
    // Resets the fixture's own action set after the registry was cleared.
    actions.updateEnabledStates();
}
