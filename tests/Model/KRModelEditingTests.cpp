/*
 * Exercises the model's editing of a current session: the track and bus limits, one track per
 * input, solo and mute excluding each other, undoable deletion, undo kept per model, notification
 * centres, clearing of bus routes and the mute when arming with a large buffer. Every test runs on
 * the main loop with a fake clock and the Null audio backend, so posted work runs only when the
 * test drains or advances the loop. The fixture records the object of each parameter-change
 * notification, so tests can assert which tracks changed and in what order.
 */
#include "KRModel.h"

#include "AudioSession.h"
#include "KRAudioSegment.h"
#include "KRMusicSegment.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "VNAudioUnit.h"
#include "VNSampleFormat.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A model with a current session and the undo manager of the main loop's passes.
class KRModelEditingTest : public ::testing::Test {
protected:
    // The loop is reset before the backend and session are chosen, so no work queued by an earlier
    // test runs here. The observer is added only after the drain, so posts made while the session
    // became current never reach changed.
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        AudioSession::shared().setDeviceOptions(options);
        model.setCurrentSession(session);
        loop.drain();
        center.addObserver(KRSoundTrackParametersDidChangeNotification, nullptr,
            [this](const Notification& n) { changed.push_back(n.object); });
    }
    // AudioSession::shared() is process-wide, so the device options and the IO buffer duration
    // that tests change are put back here. Pending take saves get up to the limit of 30 to finish
    // before monitoring stops.
    void TearDown() override
    {
        if (model.playing())
            model.stop();
        loop.runUntil([&] { return !model.isSavingTakes(); }, 30);
        model.stopLiveMonitoring();
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
        loop.resetForTesting();
    }

    std::shared_ptr<KRSoundTrack> newTrack(int32_t type = KRTrackTypeMono)
    {
        // The 16 and 44100 arguments match those of the fixture's session.
        auto track = KRTrackFactory::trackOfType(type, 16, 44100);
        EXPECT_TRUE(model.addTrack(track));
        loop.drain(); // one user event per change, as the undo manager groups them
        return track;
    }

    MainRunLoop& loop = MainRunLoop::main();
    NotificationCenter center;
    KRModel model { "", center, loop };
    std::shared_ptr<KRSoundSession> session = std::make_shared<KRSoundSession>(44100, 16, "");
    std::vector<const void*> changed;
};

} // namespace

// 95 mono tracks plus one stereo track reach the 96-track limit, so the next add fails. Seven
// buses plus the eighth reach the bus limit. New tracks and new buses both get "output" as their
// output.
TEST_F(KRModelEditingTest, TracksStopAt96AndBusesAt8)
{
    for (unsigned i = 0; i < 95; ++i)
        model.addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100));
    auto last = KRTrackFactory::trackOfType(KRTrackTypeStereo, 16, 44100);
    ASSERT_TRUE(model.addTrack(last));
    EXPECT_EQ(last->output(), "output");
    EXPECT_FALSE(model.addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100)));
    EXPECT_EQ(session->tracks().size(), 96u);
    EXPECT_FALSE(model.addTrack(last)) << "a track already in the session is refused";

    for (unsigned i = 0; i < 7; ++i)
        ASSERT_TRUE(model.addBus("B"));
    auto eighth = model.addBus("Eighth");
    ASSERT_TRUE(eighth);
    EXPECT_EQ(eighth->volume(), 1.0f);
    EXPECT_EQ(eighth->output(), "output");
    EXPECT_EQ(model.addBus("Ninth"), nullptr);
}

// Track a is armed and muted on "mic" first. The recorded notifications are cleared, so only the
// move of "mic" to b is counted.
TEST_F(KRModelEditingTest, AnInputFeedsOneTrackAndArmsOnlyAudioTracks)
{
    auto a = newTrack();
    auto b = newTrack();
    auto music = newTrack(KRTrackTypeMusic);
    model.setTrackInput(a, std::string("mic"));
    model.setTrackMute(a, true);
    ASSERT_TRUE(a->recordable());
    loop.drain();
    changed.clear();

    model.setTrackInput(b, std::string("mic"));
    loop.drain();
    EXPECT_EQ(a->input(), std::nullopt);
    EXPECT_FALSE(a->recordable());
    EXPECT_FALSE(a->muted()) << "the armed track that lost its input is heard again";
    EXPECT_TRUE(b->recordable());
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], static_cast<const KRSoundBus*>(b.get())) << "the chosen track first";
    EXPECT_EQ(changed[1], static_cast<const KRSoundBus*>(a.get()));

    // No input is shared by nobody: clearing one leaves the tracks without input alone.
    model.setTrackInput(a, std::nullopt);
    EXPECT_EQ(b->input(), "mic");

    // An instrument for a music track: not armed; choosing it again keeps its unit.
    KRUnitInfo drum;
    // The Name value is the same as the name the effect is registered under.
    drum.values = { { "Name", Value("drumlet-1") }, { "Title", Value("Drumlet") } };
    ASSERT_TRUE(model.addEffect(drum, "drumlet-1"));
    model.setTrackInput(music, std::string("drumlet-1"));
    EXPECT_FALSE(music->recordable());
    // Choosing the same input again must not replace the effect registered for it.
    model.setTrackInput(music, std::string("drumlet-1"));
    EXPECT_TRUE(model.effectForName("drumlet-1")) << "an unchanged input keeps its unit";
    model.setTrackInput(music, std::nullopt);
    EXPECT_FALSE(model.effectForName("drumlet-1")) << "a changed input drops the old one's unit";
}

TEST_F(KRModelEditingTest, SoloAndMuteExcludeEachOther)
{
    auto track = newTrack();
    struct Step {
        bool solo; // otherwise mute
        bool on;
        bool soloAfter;
        bool muteAfter;
    };
    // Each step gives the action and the state expected after it: muting clears solo, soloing
    // clears mute, and turning either one off leaves both off.
    for (const Step step : { Step { false, true, false, true }, Step { true, true, true, false },
             Step { false, true, false, true }, Step { false, false, false, false }, Step { true, true, true, false },
             Step { true, false, false, false } }) {
        if (step.solo)
            model.setTrackSolo(track, step.on);
        else
            model.setTrackMute(track, step.on);
        EXPECT_EQ(model.isTrackSolo(*track), step.soloAfter);
        EXPECT_EQ(model.isTrackMute(*track), step.muteAfter);
    }
}

TEST_F(KRModelEditingTest, UndoingADeletionRestoresTheTrackAndItsInstrument)
{
    auto first = newTrack();
    auto bus = model.addBus("Drums");
    auto music = newTrack(KRTrackTypeMusic);
    auto last = newTrack();
    KRUnitInfo drum;
    drum.values = { { "Name", Value("drumlet-7") }, { "Title", Value("Drumlet") } };
    drum.parameters = { { "SoundKit", Value("kit-7") } };
    ASSERT_TRUE(model.addEffect(drum, "drumlet-7"));
    model.setTrackInput(music, std::string("drumlet-7"));
    model.setTrackOutput(music, bus->name());
    // Soloing and then muting leaves the track muted and not solo, which is the state the undo is
    // expected to restore.
    model.setTrackSolo(music, true);
    model.setTrackMute(music, true);
    loop.drain();

    // The tracks are first, music and last, with the bus outside the track list, so music sits at
    // index 1.
    model.deleteTrack(music);
    loop.drain();
    ASSERT_EQ(session->tracks().size(), 2u);
    EXPECT_FALSE(model.effectForName("drumlet-7"));
    EXPECT_EQ(music->input(), std::nullopt);

    // The undo is reached through model.undo(); the drain lets the notifications posted by the
    // restore run before the checks.
    model.undo().undoManager()->undo();
    loop.drain();
    ASSERT_EQ(session->tracks().size(), 3u);
    EXPECT_EQ(session->tracks()[1], music) << "back at its index";
    EXPECT_TRUE(music->muted());
    EXPECT_FALSE(music->solo());
    EXPECT_EQ(music->input(), "drumlet-7");
    EXPECT_EQ(music->output(), bus->name());
    auto restored = model.effectForName("drumlet-7");
    ASSERT_TRUE(restored) << "the instrument comes back with the track";
    EXPECT_EQ(restored->parameters, drum.parameters) << "with its settings";

    // After the redo, last moves down to index 1.
    model.undo().undoManager()->redo(); // deleted again
    loop.drain();
    EXPECT_EQ(session->tracks().size(), 2u);
    EXPECT_EQ(session->tracks()[1], last);
    (void)first;
}

TEST_F(KRModelEditingTest, EachModelKeepsTheUndoOfItsOwnSession)
{
    // Both models share the fixture's centre and loop but own separate sessions.
    KRModel other { "", center, loop };
    auto otherSession = std::make_shared<KRSoundSession>(44100, 16, "");
    other.setCurrentSession(otherSession);
    auto mine = newTrack(KRTrackTypeMusic);
    auto theirs = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    ASSERT_TRUE(other.addTrack(theirs));
    loop.drain();
    // Both undo stacks are emptied after the track additions, so only the segment edit can be
    // undone afterwards.
    model.undo().undoManager()->removeAllActions();
    other.undo().undoManager()->removeAllActions();

    // A segment edit lands on the undo of the model whose session holds the track.
    theirs->addSegment(std::make_shared<KRMusicSegment>());
    loop.drain();
    EXPECT_FALSE(model.undo().undoManager()->canUndo());
    ASSERT_TRUE(other.undo().undoManager()->canUndo());
    other.undo().undoManager()->undo();
    EXPECT_TRUE(theirs->segments().empty());
    EXPECT_TRUE(mine->segments().empty());
    // The session is detached before other is destroyed at the end of the test.
    other.setCurrentSession(nullptr);
    loop.drain(); // what the other model posts is delivered while it lives
}

// The editors drop their selection when a segment of the current session's track
// changes: the track tells them on its model's centre, whether it joined the session
// before or after the session became current, and never on the process's default one.
TEST_F(KRModelEditingTest, TrackEditsResetTheSelectionOnTheirModelsCentre)
{
    // earlier joins its session before the session becomes current, and later joins through the
    // model afterwards.
    auto earlier = KRTrackFactory::trackOfType(KRTrackTypeMusic, 16, 44100);
    auto opened = std::make_shared<KRSoundSession>(44100, 16, "");
    ASSERT_TRUE(opened->addTrack(earlier));
    model.setCurrentSession(opened);
    auto later = newTrack(KRTrackTypeMusic);

    std::vector<const void*> reset, strayed;
    // One observer listens on the fixture's centre and one on the process's default centre, so a
    // post to the wrong centre shows up in strayed.
    const auto mine = center.addObserver(
        kKRResetSelectionNotification, nullptr, [&reset](const Notification& n) { reset.push_back(n.object); });
    const auto stray = NotificationCenter::defaultCenter().addObserver(
        kKRResetSelectionNotification, nullptr, [&strayed](const Notification& n) { strayed.push_back(n.object); });
    earlier->addSegment(std::make_shared<KRMusicSegment>());
    later->addSegment(std::make_shared<KRMusicSegment>());
    loop.drain();
    center.removeObserver(mine);
    NotificationCenter::defaultCenter().removeObserver(stray);

    // Both tracks must be reported, in the order of their edits.
    EXPECT_EQ(reset, (std::vector<const void*> { earlier.get(), later.get() }));
    EXPECT_TRUE(strayed.empty());
}

TEST_F(KRModelEditingTest, DeletingABusClearsEveryRouteToIt)
{
    auto b1 = model.addBus("One");
    auto b2 = model.addBus("Two");
    auto b3 = model.addBus("Three");
    auto track = newTrack();
    // track outputs to b1 and sends to b1 and b2, b2 outputs to b1, and b3 sends only to b1.
    model.setTrackOutput(track, b1->name());
    model.setSends({ b1->name(), b2->name() }, track);
    model.setTrackOutput(b2, b1->name());
    model.setSends({ b1->name() }, b3);

    // Deleting b1 must remove it from every output and send list; b3 keeps its default "output",
    // because it never routed there.
    model.deleteBus(b1);
    EXPECT_EQ(session->buses().size(), 2u);
    EXPECT_EQ(track->output(), std::nullopt) << "a track routed to a deleted bus leads nowhere else";
    EXPECT_EQ(track->sends(), std::vector<std::string> { b2->name() });
    EXPECT_EQ(b2->output(), std::nullopt);
    EXPECT_TRUE(b3->sends().empty());
    EXPECT_EQ(b3->output(), "output");
}

TEST_F(KRModelEditingTest, ArmingAboveSixtyMillisecondsOfBufferMutes)
{
    auto track = newTrack();
    // 0.05 lies below the 60 ms threshold and 0.08 above it, so only the second pass expects the
    // track muted.
    for (const double buffer : { 0.05, 0.08 }) {
        SCOPED_TRACE(buffer);
        AudioSession::shared().setPreferredIOBufferDuration(buffer, nullptr);
        // Unmuting first keeps the mute from the 0.05 pass out of the 0.08 pass.
        model.setTrackMute(track, false);
        model.setTrackRecordable(track, true);
        EXPECT_TRUE(track->recordable());
        EXPECT_EQ(track->muted(), buffer > 0.06);
        model.setTrackRecordable(track, false);
        EXPECT_EQ(track->muted(), buffer > 0.06) << "disarming does not unmute";
    }
}
