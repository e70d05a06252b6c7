// The user's own activity: likes and comments made from the track screen become
// records, the list keeps them in its file across a restart, a damaged file reads as
// empty and is written whole at the next save, and the list screen reads the file only
// for a signed-in user.

#include "CommunityTestSupport.h"

#include "AtomicFile.h"
#include "CSActivityListViewController.h"
#include "CSMainViewController.h"
#include "CSTrackListViewController.h"
#include "CSTrackViewController.h"
#include "KeyedArchive.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs a shell command through popen and returns everything it wrote to standard output. If the
// pipe cannot be opened the result is empty, so a missing tool such as plistutil fails the later
// find checks instead of crashing. The exit status from pclose is dropped.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // Reads in 4096-byte chunks until fread returns 0 and appends exactly n bytes each time,
        // so output holding NUL bytes is kept whole.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Builds the smallest track the community code is given here. The author's id is 100 + id, so
// song(2, "Two") names user 102, "Bob". That is why the activity row reads "by Bob".
Value song(int id, const std::string& title)
{
    Value track = Value::Dictionary { { "id", id }, { "title", title } };
    track.set("user", Value::Dictionary { { "id", 100 + id }, { "username", "Bob" } });
    return track;
}

} // namespace

TEST_F(CommunityTest, LikingThenCommentingRecordsTwoActivitiesInOrderAndUnlikingNone)
{
    signIn();
    CSMainViewController screen(CSMainViewController::Environment {});
    screen.view();
    CSTrackListViewController* list = screen.trackListViewController();
    // The featured list loads asynchronously, so the test polls until both fake tracks are there
    // before it opens row 0, the track with id 7.
    ASSERT_TRUE(waitFor([&] { return list->tracks().size() == 2; }));
    emit list->tableView()->itemActivated(list->tableView()->item(0));
    CSTrackViewController* track = screen.trackViewController();
    ASSERT_EQ(track->track()["id"].integerValue(), 7);

    track->likeAction()->trigger();
    // The like record appears asynchronously, so the count is polled. The button then reads
    // "Unlike".
    ASSERT_TRUE(waitFor([&] { return MeActivitySharedClass::sharedClass().arrActivities().size() == 1; }));
    EXPECT_EQ(track->likeAction()->text(), "Unlike");
    // The surrounding spaces check that the comment is trimmed: commentBody, the body the fake
    // server received, must be "Lovely chords", and the field must be cleared.
    track->commentField()->setText("  Lovely chords ");
    track->commentAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return MeActivitySharedClass::sharedClass().arrActivities().size() == 2; }));
    EXPECT_EQ(commentBody, "Lovely chords");
    EXPECT_TRUE(track->commentField()->text().isEmpty());

    // A second trigger un-likes. The text goes back to "Like" and a DELETE follows the earlier
    // POST, though find does not check their order.
    track->likeAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return track->likeAction()->text() == "Like"; }));
    const std::vector<std::string> requests = received();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /likes/tracks/7"), requests.end());
    EXPECT_NE(std::find(requests.begin(), requests.end(), "DELETE /likes/tracks/7"), requests.end());

    // getData reloads the list from the file, so the checks below test what was saved, not only
    // what sits in memory.
    MeActivitySharedClass::sharedClass().getData();
    const Value::Array& records = MeActivitySharedClass::sharedClass().arrActivities();
    ASSERT_EQ(records.size(), 2u) << "un-liking records nothing";
    EXPECT_EQ(records[0]["type"].stringValue(), "like");
    EXPECT_EQ(records[0]["user_favorite"].integerValue(), 1);
    EXPECT_EQ(records[0]["title"].stringValue(), "First Light");
    // User 21 is the author that the fake featured list gives track 7.
    EXPECT_EQ(records[0]["user"]["id"].integerValue(), 21);
    EXPECT_EQ(records[1]["type"].stringValue(), "comment");
    EXPECT_EQ(records[1]["comment"].stringValue(), "Lovely chords");
    EXPECT_EQ(records[1]["id"].integerValue(), 7);
}

TEST_F(CommunityTest, AFailedLikeShowsTheConnectionErrorAndRecordsNothing)
{
    signIn();
    CSMainViewController screen(CSMainViewController::Environment {});
    screen.view();
    CSTrackViewController* track = screen.trackViewController();
    track->setTrack(song(7, "First Light"));
    // Stopping the fake server makes the like fail as a connection error. The test expects one
    // "Oops!" alert, no record, no spinner left and the sign-in kept.
    api.stop();
    track->likeAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return visibleAlerts() == 1; }));
    EXPECT_EQ(alerts.back()->title(), "Oops!");
    EXPECT_TRUE(MeActivitySharedClass::sharedClass().arrActivities().empty());
    EXPECT_TRUE(waitFor([&] { return !screen.isSpinnerShown(); }));
    EXPECT_TRUE(CSCommunityService::shared().isSignedIn());
}

TEST_F(CommunityTest, DeletingTheMiddleOfThreeSurvivesARestartAndTheFileIsAKeyedArchiveInData)
{
    signIn();
    MeActivitySharedClass& shared = MeActivitySharedClass::sharedClass();
    shared.recordLike(song(1, "One"));
    shared.recordComment(song(2, "Two"), "nice");
    shared.recordLike(song(3, "Three"));

    CSMainViewController screen(CSMainViewController::Environment {});
    screen.view();
    // The activity list shows the records in the order they were made, so row 1 is the comment on
    // "Two".
    screen.chooseEntry(CSMainViewController::MyActivity);
    CSActivityListViewController* activity = screen.activityListViewController();
    ASSERT_EQ(activity->tableView()->count(), 3);
    EXPECT_EQ(activity->tableView()->item(1)->text(), "You commented on Two by Bob:\n\"nice\"");
    // Delete asks first: Escape keeps the entry, "Remove Entry" removes it.
    activity->tableView()->setCurrentRow(1);
    // Two passes over the same row: the first rejects the question and the count stays 3, the
    // second clicks the destructive "Remove Entry" button and the count drops to 2.
    for (const bool confirm : { false, true }) {
        activity->deleteAction()->trigger();
        ASSERT_FALSE(alerts.empty());
        VNAlertView* question = alerts.back();
        EXPECT_EQ(question->buttonTitleAtIndex(question->destructiveButtonIndex()), "Remove Entry");
        if (confirm)
            question->dismissWithClickedButtonIndex(question->destructiveButtonIndex());
        else
            question->reject();
        EXPECT_EQ(activity->tableView()->count(), confirm ? 2 : 3);
    }

    // A restart reads the file again.
    shared.setArrActivities({});
    shared.getData();
    ASSERT_EQ(shared.arrActivities().size(), 2u);
    EXPECT_EQ(shared.arrActivities()[0]["title"].stringValue(), "One");
    EXPECT_EQ(shared.arrActivities()[1]["title"].stringValue(), "Three");

    const fs::path file = MeActivitySharedClass::activityFile();
    EXPECT_EQ(file.parent_path().filename(), "Activity");
    EXPECT_EQ(file.filename(), "ActivityInfo.plist");
    std::string bytes;
    ASSERT_TRUE(readWholeFile(file, bytes));
    // "bplist00" is the header of a binary property list.
    EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    // The outside reader sees one data object at the root ...
    const std::string xml = run("plistutil -i '" + file.string() + "' -o -");
    const size_t plist = xml.find("<plist version=\"1.0\">");
    ASSERT_NE(plist, std::string::npos) << xml;
    // `<plist version="1.0">` is 21 characters long, so the first tag after it must be `<data>`.
    // The root is then one data object, not an array or a dictionary.
    EXPECT_EQ(xml.find("<data>", plist), xml.find('<', plist + 21)) << xml;
    // ... and the data inside is a keyed archive of the list.
    const Value root = Value::fromPropertyList(bytes).value_or(Value());
    ASSERT_TRUE(root.isData());
    const std::string archive(root.asData()->begin(), root.asData()->end());
    // The inner bytes are written to their own file so that plistutil can show them. The check
    // looks for the NSKeyedArchiver marker, the NSMutableArray class and CF$UID references.
    const fs::path inner = file.parent_path() / "inner.plist";
    ASSERT_TRUE(writeFileAtomically(inner, archive));
    const std::string innerXML = run("plistutil -i '" + inner.string() + "' -o -");
    EXPECT_NE(innerXML.find("<string>NSKeyedArchiver</string>"), std::string::npos) << innerXML;
    EXPECT_NE(innerXML.find("<string>NSMutableArray</string>"), std::string::npos);
    EXPECT_NE(innerXML.find("<key>CF$UID</key>"), std::string::npos) << "references are UIDs";
}

TEST_F(CommunityTest, ADamagedActivityFileGivesAnEmptyListAndIsRewrittenAtTheNextSave)
{
    MeActivitySharedClass& shared = MeActivitySharedClass::sharedClass();
    shared.recordLike(song(1, "One"));
    std::string good;
    ASSERT_TRUE(readWholeFile(MeActivitySharedClass::activityFile(), good));
    // Four kinds of damage: the good file cut in half, text that is not a property list, a valid
    // list of numbers, and a keyed archive whose root is a string. Each must read as an empty
    // list.
    const std::string damaged[] = { good.substr(0, good.size() / 2), "not a property list",
        Value(Value::Array { 1, 2 }).toPropertyList(Value::PropertyListFormat::Binary),
        KeyedArchive::archiveFile(Value("a text, not a list")) };
    for (const std::string& bytes : damaged) {
        ASSERT_TRUE(writeFileAtomically(MeActivitySharedClass::activityFile(), bytes));
        shared.getData();
        EXPECT_TRUE(shared.arrActivities().empty());
        // The next save writes the whole file, replacing the damage. After memory is cleared and
        // the file reloaded, only this one comment is there.
        shared.recordComment(song(2, "Two"), "again");
        shared.setArrActivities({});
        shared.getData();
        ASSERT_EQ(shared.arrActivities().size(), 1u);
        EXPECT_EQ(shared.arrActivities()[0]["comment"].stringValue(), "again");
    }
}

TEST_F(CommunityTest, SignedOutTheActivityListAsksToSignInAndReadsNothing)
{
    // The record is saved while signed out. The list must still show only the sign-in prompt and
    // no rows, so it does not read the file.
    MeActivitySharedClass::sharedClass().recordLike(song(1, "One"));
    CSMainViewController screen(CSMainViewController::Environment {});
    screen.view();
    screen.chooseEntry(CSMainViewController::MyActivity);
    CSActivityListViewController* activity = screen.activityListViewController();
    EXPECT_TRUE(activity->isShowingNeedsLogin());
    EXPECT_EQ(activity->tableView()->count(), 0);
}

TEST_F(CommunityTest, OnlyAuthorsTheCommunityHasSeenGetAnAvatarRequest)
{
    signIn();
    CSMainViewController screen(CSMainViewController::Environment {});
    screen.view();
    // The featured list shows Bob (21, with an avatar) and Carol (22, without).
    ASSERT_TRUE(waitFor([&] { return screen.trackListViewController()->tracks().size() == 2; }));
    MeActivitySharedClass& shared = MeActivitySharedClass::sharedClass();
    // Users 21 and 22 appeared in the featured list, Bob with an avatar and Carol without one;
    // user 99 was never seen.
    for (int user : { 21, 22, 99 }) {
        Value track = song(user, "Song");
        // The author keeps only an id, so any avatar address must come from what the community
        // already saw.
        track.set("user", Value::Dictionary { { "id", user } });
        shared.recordLike(track);
    }
    screen.chooseEntry(CSMainViewController::MyActivity);
    CSActivityListViewController* activity = screen.activityListViewController();
    ASSERT_TRUE(waitFor([&] { return !activity->tableView()->item(0)->icon().isNull(); }));
    // Only row 0, user 21, gets an icon, and it comes from exactly one /avatar.png request.
    EXPECT_EQ(requestsTo("/avatar.png"), 1);
    EXPECT_TRUE(activity->tableView()->item(1)->icon().isNull());
    EXPECT_TRUE(activity->tableView()->item(2)->icon().isNull());
}
