// The timeline's edit commands and the edit popover, on a real model and wave view controller,
// with segments over mapped files whose samples count up (sample i of a file is i + offset).

#include "../SessionGraph/GraphTestSupport.h"
#include "KRAudioPasteboard.h"
#include "KRMusicSegment.h"
#include "KRWaveViewEditCommands.h"
#include "KRWaveViewSelector.h"
#include "KRWaveViewTrackMenuController.h"
#include "UserInterfaceHooks.h"
#include "VNAlertView.h"
#include "VNTableViewCell.h"
#include "WaveViewFixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace {

using GraphTest::audioSegment;
using GraphTest::sessionFormat;
using GraphTest::stairs16;

// Builds on the wave view fixture by adding a two-channel track and a music track after its first
// track, so the session holds three tracks, named Track 1, Track 2 and Track 3 in the status
// messages below. Alerts are collected rather than shown, and the shared pasteboard is reset at
// both ends so one test's copy cannot reach the next.
struct EditFixture : WaveViewFixture {
    // Every alert the code under test presents, in the order presented; tests answer them by index
    // with dismissWithClickedButtonIndex.
    std::vector<VNAlertView*> alerts;
    // Two channels at the same 1000 Hz rate as the other tracks, so mono and stereo pastes can be
    // compared sample for sample.
    std::shared_ptr<KRSoundTrack> stereo;
    // Shares Track 1's format, so a refused paste onto it is refused for holding notes or audio,
    // not for its format.
    std::shared_ptr<KRSoundTrack> music;

    EditFixture()
        : WaveViewFixture(1)
    {
        // Installed before anything can present an alert; without it a paste or delete question
        // would have nowhere to go that the test can reach.
        VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.push_back(alert); });
        KRAudioPasteboard::sharedPasteboard().reset();
        // 16-bit samples, two channels, 1000 frames per second: one second is 1000 samples, which
        // is why fileSegment asks for seconds * 1000 samples.
        const StreamDescription two = sessionFormat(16, 2, 1000);
        stereo = KRSoundTrack::create(&two, KRTrackTypeStereo);
        session->addTrack(stereo);
        music = KRSoundTrack::create(tracks[0]->format(), KRTrackTypeMusic);
        session->addTrack(music);
        // Adding the two tracks may have registered undo actions; clearing them gives each test an
        // undo stack that holds only what the test itself does.
        undo().removeAllActions();
    }
    ~EditFixture()
    {
        // An alert still open would keep a question alive after the fixture's model is gone, so
        // each visible one is answered with button 0, the Cancel button in the delete-track test.
        for (VNAlertView* alert : alerts)
            if (alert->isVisibleAlert())
                alert->dismissWithClickedButtonIndex(0, false);
        // An empty presenter detaches the capture, whose lambda holds this fixture's address.
        VNAlertView::setPresenter({});
        KRAudioPasteboard::sharedPasteboard().reset();
    }
    // The commands belong to the controller, so they act on its selection and its playhead.
    KRWaveViewEditCommands& commands() { return controller->editCommands(); }
    UndoManager& undo() { return *model.undo().undoManager(); }

    // A segment over a file of `seconds` of counting samples starting at `offset`.
    std::shared_ptr<KRAudioSegment> fileSegment(
        const std::shared_ptr<KRSoundTrack>& track, double start, double seconds, int offset = 0)
    {
        // One buffer per channel of the track's format; channel c counts from offset + c * 10000,
        // so a stereo file made with offset 700 has a right channel starting at 10700.
        std::vector<std::vector<uint8_t>> channels;
        for (uint32_t c = 0; c < track->format()->channelsPerFrame; ++c)
            channels.push_back(stairs16(std::size_t(seconds * 1000), offset + int(c) * 10000));
        // The segment starts at `start` on the timeline and lasts `seconds`; its files begin at
        // sample `offset`.
        auto segment = audioSegment(*track->format(), channels, start, seconds);
        track->addSegment(segment);
        // Draining lets the controller's queued reactions to the new segment run before the test
        // looks, and ends the event, so the add is an undo step of its own.
        loop.drain();
        return segment;
    }
    // Notes go in before the range is set and the segment joins the track, so the track sees the
    // finished segment in one add.
    std::shared_ptr<KRMusicSegment> musicSegment(double start, double seconds, std::vector<VNNoteInfo> notes)
    {
        auto segment = std::make_shared<KRMusicSegment>();
        for (const VNNoteInfo& n : notes)
            segment->notes()->addNote(n);
        // The range is in seconds: location then duration.
        segment->setRange({ start, seconds });
        music->addSegment(segment);
        loop.drain();
        return segment;
    }
    void select(const std::shared_ptr<KRSoundTrack>& track, VNTimeRange range)
    {
        // Only the controller's selection changes here; the session's selected track is set
        // separately, as the note-editor test shows.
        controller->setSelectedTrack(track);
        controller->setSelectedRange(range);
    }
    // Ends the event: what it registered is one undo step.
    void endEvent() { loop.drain(); }
};

// The first sample a channel of an audio segment plays.
int firstSample(const KRAudioSegment& segment, std::size_t channel = 0)
{
    // Byte ranges are per channel and index into that channel's mapped file.
    const KRByteRange r = segment.byteRanges()[channel];
    int16_t v;
    // memcpy reads the two bytes whatever their alignment in the mapped file; the value comes out
    // in the machine's byte order, as the stairs were written.
    std::memcpy(&v, segment.channelMapFiles()[channel]->bytes() + r.location, 2);
    return v;
}

std::shared_ptr<KRAudioSegment> pastedAudio()
{
    // The first pasteboard item as audio: null when the pasteboard is empty or its first item is
    // notes, since dynamic_pointer_cast gives null on a type mismatch.
    const auto items = KRAudioPasteboard::sharedPasteboard().soundSegments();
    return items.empty() ? nullptr : std::dynamic_pointer_cast<KRAudioSegment>(items[0]);
}

} // namespace

// Segments added later lie in front; the track's segment list runs front to back, so B comes
// before A and C before both.
TEST(EditCommands, CopyTakesTheFirstOverlappingSegmentInTrackOrderPassingOverLaterOnesInFront)
{
    EditFixture f;
    const auto& track = f.tracks[0];
    f.fileSegment(track, 1, 3); // A [1, 4), behind
    f.fileSegment(track, 3.5, 2, 20000); // B [3.5, 5.5), in front of A
    f.fileSegment(track, 7, 1, 30000); // C [7, 8), in front of both

    // Across A and B: B is first in track order.
    f.select(track, { 3, 1 });
    // Selection [3, 4) touches A and B; B is met first in track order and its overlap is [3.5, 4).
    ASSERT_TRUE(f.commands().copy());
    auto copied = pastedAudio();
    ASSERT_TRUE(copied);
    // The copy is trimmed to the overlap and moved to time 0: 4 - 3.5 = 0.5 s, starting on B's
    // first sample.
    EXPECT_EQ(copied->range(), (VNTimeRange { 0, 0.5 }));
    EXPECT_EQ(firstSample(*copied), 20000);

    // C starts after the selection but sits in front: the walk passes over it to A.
    f.select(track, { 2, 0.5 });
    ASSERT_TRUE(f.commands().copy());
    copied = pastedAudio();
    EXPECT_EQ(copied->range(), (VNTimeRange { 0, 0.5 }));
    // The selection starts 1 s into A, whose samples count from 0, so at 1000 Hz the first copied
    // sample is 1000.
    EXPECT_EQ(firstSample(*copied), 1000);
    // 0.5 s at 1000 Hz is 500 samples of 2 bytes each: 1000 bytes.
    EXPECT_EQ(copied->byteRanges()[0].length, 1000u);

    f.select(track, { 6, 0.5 });
    // [6, 6.5) lies between B's end at 5.5 and C's start at 7.
    EXPECT_FALSE(f.commands().copy()) << "nothing under the selection";
    EXPECT_EQ(firstSample(*pastedAudio()), 1000) << "the pasteboard keeps what it had";
}

TEST(EditCommands, MusicCopyStartsTheCopiedNotesAtBeatZero)
{
    // Selection [1, 2) s is beats 2 to 4, which takes the notes on beats 2 and 3 and leaves the
    // one on beat 10.
    EditFixture f; // 120 BPM: a beat is 0.5 s
    f.musicSegment(0, 8, { { 2, 100, 960, 60, 100 }, { 3, 50, 480, 62, 90 }, { 10, 0, 960, 64, 80 } });
    f.select(f.music, { 1.0, 1.0 });
    ASSERT_TRUE(f.commands().copy());
    const auto items = KRAudioPasteboard::sharedPasteboard().soundSegments();
    ASSERT_EQ(items.size(), 1u);
    auto copied = std::dynamic_pointer_cast<KRMusicSegment>(items[0]);
    ASSERT_TRUE(copied);
    // The copied segment keeps the source segment's full 8 s length, not the selection's 1 s.
    EXPECT_EQ(copied->range(), (VNTimeRange { 0, 8 }));
    ASSERT_EQ(copied->notes()->noteCount(), 2u);
    EXPECT_EQ(*copied->notes()->noteAtIndex(0), (VNNoteInfo { 0, 0, 960, 60, 100 }));
    // Notes move back by the first copied note's position, beat 2 tick 100; beat 3 tick 50 less
    // that is one beat minus 50 ticks, which lands on beat 0 tick 3790, so a beat is 3840 ticks
    // here.
    EXPECT_EQ(*copied->notes()->noteAtIndex(1), (VNNoteInfo { 0, 3790, 480, 62, 90 }));
}

TEST(EditCommands, CutLeavesTheOutsidePartsAndOneUndoRestoresTheWhole)
{
    EditFixture f;
    const auto& track = f.tracks[0];
    auto whole = f.fileSegment(track, 1, 3);
    whole->setFadeInInterval(0.25);
    whole->setFadeOutInterval(0.5);
    whole->setMuted(true);
    // The fades and mute are ended as their own event and then dropped from the stack, so that
    // after one undo canUndo shows whether the cut alone was one step.
    f.endEvent();
    f.undo().removeAllActions();
    f.select(track, { 2, 1 });
    // Selection [2, 3) of [1, 4) leaves [1, 2) and [3, 4).
    ASSERT_TRUE(f.commands().cut());
    f.endEvent();
    ASSERT_EQ(track->segments().size(), 2u);
    // The right part is first in track order, so it lies in front of the left.
    auto right = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[0]);
    auto left = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[1]);
    EXPECT_EQ(left->range(), (VNTimeRange { 1, 1 }));
    EXPECT_EQ(right->range(), (VNTimeRange { 3, 1 }));
    EXPECT_EQ(firstSample(*left), 0);
    // The right part starts 2 s into the file, at sample 2000.
    EXPECT_EQ(firstSample(*right), 2000);
    // Each part keeps only the fade on the end it shares with the whole: the left its fade-in, the
    // right its fade-out.
    EXPECT_EQ(left->fadeInInterval(), 0.25);
    EXPECT_EQ(left->fadeOutInterval(), 0);
    EXPECT_EQ(right->fadeInInterval(), 0);
    EXPECT_EQ(right->fadeOutInterval(), 0.5);
    EXPECT_TRUE(left->muted() && right->muted()) << "a muted segment stays muted in its parts";
    EXPECT_EQ(firstSample(*pastedAudio()), 1000) << "the cut part is on the pasteboard";
    EXPECT_TRUE(KRWaveViewController::isEmptySelection(f.controller->selectedRange()));

    f.undo().undo();
    ASSERT_EQ(track->segments().size(), 1u);
    // Undo brings back the original segment object, not a rebuilt one.
    EXPECT_EQ(track->segments()[0], whole);
    EXPECT_FALSE(f.undo().canUndo()) << "one step";
    f.undo().redo();
    EXPECT_EQ(track->segments().size(), 2u);
}

TEST(EditCommands, CuttingNotesIsUndoneWithTheNotes)
{
    EditFixture f;
    auto segment = f.musicSegment(0, 8, { { 2, 100, 960, 60, 100 }, { 3, 50, 480, 62, 90 }, { 10, 0, 960, 64, 80 } });
    f.undo().removeAllActions();

    // Some of the notes: the segment stays, keeps its range and its later notes in place.
    f.select(f.music, { 1.0, 1.0 });
    ASSERT_TRUE(f.commands().cut());
    f.endEvent();
    ASSERT_EQ(f.music->segments().size(), 1u);
    // A partial note cut changes the notes only: the segment's range is untouched.
    EXPECT_EQ(segment->range(), (VNTimeRange { 0, 8 }));
    ASSERT_EQ(segment->notes()->noteCount(), 1u);
    // The note on beat 10 stays on beat 10; cut notes leave no gap that later notes close.
    EXPECT_EQ(segment->notes()->noteAtIndex(0)->beat, 10);
    f.undo().undo();
    ASSERT_EQ(segment->notes()->noteCount(), 3u);
    EXPECT_EQ(segment->notes()->noteAtIndex(0)->tick, 100);

    // All of them: the segment goes, and comes back with every note.
    f.select(f.music, { 0, 8 });
    ASSERT_TRUE(f.commands().cut());
    f.endEvent();
    EXPECT_TRUE(f.music->segments().empty());
    f.undo().undo();
    ASSERT_EQ(f.music->segments().size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<KRMusicSegment>(f.music->segments()[0])->notes()->noteCount(), 3u);
}

TEST(EditCommands, PasteFitsChannelsAndGridAndRefusesAnotherFormat)
{
    EditFixture f;
    const auto& mono = f.tracks[0];
    // The playhead; a paste lands there, which is why the pasted range starts at 2.
    f.position = 2;

    // Mono onto stereo: the one channel plays on both sides.
    f.fileSegment(mono, 0, 1, 500);
    f.select(mono, { 0, 1 });
    ASSERT_TRUE(f.commands().copy());
    f.select(f.stereo, KRWaveViewController::emptySelection());
    f.commands().paste();
    ASSERT_EQ(f.stereo->segments().size(), 1u);
    auto pasted = std::dynamic_pointer_cast<KRAudioSegment>(f.stereo->segments()[0]);
    EXPECT_EQ(pasted->range(), (VNTimeRange { 2, 1 }));
    ASSERT_EQ(pasted->channelCount(), 2u);
    // Both channels share one file and one byte range rather than a duplicated channel.
    EXPECT_EQ(pasted->channelMapFiles()[1], pasted->channelMapFiles()[0]);
    EXPECT_EQ(pasted->byteRanges()[1], pasted->byteRanges()[0]);

    // Stereo onto mono: the chosen side, on the track the question was asked for.
    f.fileSegment(f.stereo, 2, 1, 700); // right channel counts from 10700
    f.select(f.stereo, { 2, 1 });
    ASSERT_TRUE(f.commands().copy());
    f.select(mono, KRWaveViewController::emptySelection());
    f.commands().paste();
    // A stereo source onto a mono track needs a choice of side, asked by alert; nothing is pasted
    // until it is answered.
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0]->title(), "Paste Audio");
    EXPECT_EQ(f.alerts[0]->buttonTitleAtIndex(2), "Paste Right (Ch1)");
    // The answer must go to the track the question was asked for, held since the paste, not to
    // whatever is selected when it comes.
    f.controller->setSelectedTrack(f.stereo); // the selection moves on while the question is open
    f.alerts[0]->dismissWithClickedButtonIndex(2, false);
    // Two segments: the 0.5 s mono source made earlier and the pasted right channel in front of
    // it.
    ASSERT_EQ(mono->segments().size(), 2u);
    pasted = std::dynamic_pointer_cast<KRAudioSegment>(mono->segments()[0]);
    ASSERT_EQ(pasted->channelCount(), 1u);
    EXPECT_EQ(firstSample(*pasted), 10700);
    EXPECT_EQ(pasted->range(), (VNTimeRange { 2, 1 }));
    EXPECT_EQ(f.stereo->segments().size(), 2u) << "nothing went to the track selected since";

    // The asked-for track gone before the answer: nothing is pasted anywhere.
    f.select(mono, KRWaveViewController::emptySelection());
    f.commands().paste();
    ASSERT_EQ(f.alerts.size(), 2u);
    f.session->removeTrack(mono);
    // Button 1 is answered after the track has left the session; the count of 2 shows the track
    // got nothing.
    f.alerts[1]->dismissWithClickedButtonIndex(1, false);
    EXPECT_EQ(mono->segments().size(), 2u);
    // Put back because the later paste steps select and paste onto this track again.
    f.session->addTrack(mono);

    // Another sample rate is refused with a message.
    const StreamDescription other = sessionFormat(16, 1, 44100);
    // The pasteboard is filled directly with a 44100 Hz segment, which cannot match the 1000 Hz
    // tracks.
    KRAudioPasteboard::sharedPasteboard().setSoundSegments({ audioSegment(other, { stairs16(100) }, 0) }, &other);
    f.select(mono, KRWaveViewController::emptySelection());
    f.commands().paste();
    EXPECT_EQ(mono->segments().size(), 2u);
    ASSERT_EQ(f.alerts.size(), 3u);
    // The refusal is told by an alert, found here by its object name.
    EXPECT_EQ(f.alerts[2]->objectName(), "pasteFormatAlert");

    // Music lands on the four-beat grid: 5.5 beats at 120 BPM go to 4.
    f.musicSegment(0, 4, { { 0, 0, 960, 60, 100 } });
    f.select(f.music, { 0, 4 });
    ASSERT_TRUE(f.commands().copy());
    f.position = 2.75;
    f.select(f.music, KRWaveViewController::emptySelection());
    f.commands().paste();
    ASSERT_EQ(f.music->segments().size(), 2u);
    // Newest segment first: 2.75 s is 5.5 beats at 120 BPM, and the grid takes it back to beat 4,
    // that is 2.0 s.
    EXPECT_EQ(f.music->segments()[0]->range(), (VNTimeRange { 2.0, 4 }));
    f.select(mono, KRWaveViewController::emptySelection());
    f.commands().paste();
    EXPECT_EQ(mono->segments().size(), 2u) << "music is not pasted onto audio";
}

TEST(EditCommands, SplitCutsTheSegmentHoldingThePlayheadStrictly)
{
    struct Case {
        const char* name;
        double position;
        std::size_t segments;
    };
    // Only whether `segments` is above 1 is checked: it says whether a split is expected.
    const Case cases[] = {
        { "at its start", 1, 1 },
        { "at its end", 3, 1 },
        { "inside", 1.5, 2 },
        { "inside the one behind a later one in front", 3.5, 3 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EditFixture f;
        const auto& track = f.tracks[0];
        f.fileSegment(track, 3, 1, 5000); // [3, 4), behind
        // [1, 3), added after the [3, 4) segment, so it lies in front of it.
        auto whole = f.fileSegment(track, 1, 2);
        whole->setMuted(true);
        if (k.position > 3) // a segment that starts later sits in front of the one holding P
            f.fileSegment(track, 3.75, 1, 9000);
        const std::size_t before = track->segments().size();
        f.undo().removeAllActions();
        f.position = k.position;
        f.select(track, KRWaveViewController::emptySelection());
        // split() reports whether it cut anything; at a segment's start or end it does not.
        EXPECT_EQ(f.commands().split(), k.segments > 1);
        f.endEvent();
        // A split replaces one segment with two, so the count grows by exactly one.
        EXPECT_EQ(track->segments().size(), before + (k.segments > 1 ? 1 : 0));
        if (k.segments > 1) {
            // Undo of a split restores the count in one step.
            f.undo().undo();
            EXPECT_EQ(track->segments().size(), before);
        }
    }

    EditFixture f;
    const auto& track = f.tracks[0];
    auto whole = f.fileSegment(track, 1, 2);
    whole->setMuted(true);
    whole->setFadeInInterval(0.75);
    f.position = 1.5;
    f.select(track, KRWaveViewController::emptySelection());
    ASSERT_TRUE(f.commands().split());
    auto right = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[0]);
    auto left = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[1]);
    // Splitting [1, 3) at 1.5 gives [1, 1.5) and [1.5, 3).
    EXPECT_EQ(left->range(), (VNTimeRange { 1, 0.5 }));
    EXPECT_EQ(right->range(), (VNTimeRange { 1.5, 1.5 }));
    // The 0.75 s fade-in would be longer than the 0.5 s left part, so it is cut to 0.5.
    EXPECT_EQ(left->fadeInInterval(), 0.5) << "clipped to the part";
    EXPECT_TRUE(left->muted() && right->muted());
    // The two parts' bytes add up to the whole's, so no sample is lost or doubled at the cut.
    EXPECT_EQ(left->byteRanges()[0].length + right->byteRanges()[0].length, whole->byteRanges()[0].length);
    // The right part starts 0.5 s into the file, at sample 500.
    EXPECT_EQ(firstSample(*right), 500);
}

TEST(EditPopover, RowsFollowTheSelectionAndCommandsAreOneUndoStepEach)
{
    EditFixture f;
    const auto& track = f.tracks[0];
    auto segment = f.fileSegment(track, 1, 2);
    f.undo().removeAllActions();
    // The menu reads and acts on the controller's selection; its own position decides which rows
    // apply.
    KRWaveViewTrackMenuController menu(f.controller.get());
    EXPECT_EQ(menu.title(), "Edit");

    // Nothing selected: no copy, no paste, no segment rows, no automation.
    menu.setPosition(5);
    EXPECT_FALSE(menu.copyFunctionalityAvailable());
    EXPECT_FALSE(menu.pasteFunctionalityAvailable());
    EXPECT_FALSE(menu.automationFunctionalityAvailable());
    EXPECT_FALSE(menu.muteFunctionalityAvailable());

    f.controller->setSelectedTrack(track);
    f.controller->setSelectedSegment(segment);
    f.controller->setSelectedRange(segment->range());
    menu.setPosition(2);
    EXPECT_TRUE(menu.copyFunctionalityAvailable());
    EXPECT_TRUE(menu.automationFunctionalityAvailable());
    EXPECT_TRUE(menu.muteFunctionalityAvailable());
    EXPECT_FALSE(menu.midiNoteEditingFunctionalityAvailable()) << "an audio track";
    // The availability flags are also readable by key path, as the menu's rows read them.
    EXPECT_EQ(menu.valueForKeyPath("copyFunctionalityAvailable").toBool(), true);

    // Mute through the row's value: one undo step.
    EXPECT_TRUE(menu.setValueForKeyPath("muted", true));
    EXPECT_TRUE(segment->muted());
    f.endEvent();
    EXPECT_EQ(f.undo().undoActionName(), "Mute Segment");
    f.undo().undo();
    EXPECT_FALSE(segment->muted());

    // An automation mark at the menu's time and height, switched on; undone as one step.
    menu.setPosition(2.5);
    // Marks are placed at the menu's position (2.5) and this normalized height (1.0).
    menu.setNormalizedValue(1.0f);
    menu.selectAutomationParameter();
    ASSERT_FALSE(menu.automationParameterNames().empty());
    EXPECT_EQ(menu.automationParameterNames()[0], "volume");
    menu.addAutomationMarkForParameterAtIndex(0);
    f.endEvent();
    EXPECT_EQ(f.undo().undoActionName(), "Change Automation");
    ASSERT_EQ(track->countOfAutomationMarks("volume"), 1u);
    EXPECT_EQ(track->automationMarks("volume")[0], (KRAutomationMark { 2.5f, 1.0f }));
    // Adding the first mark also switches the parameter on, and the single undo takes back both
    // the mark and the switch.
    EXPECT_TRUE(f.model.isAutomationParameterEnabled("volume", *track));
    f.undo().undo();
    EXPECT_EQ(track->countOfAutomationMarks("volume"), 0u);
    EXPECT_FALSE(f.model.isAutomationParameterEnabled("volume", *track));

    // Copy with the position outside the selection offers paste instead.
    ASSERT_TRUE(f.commands().copy());
    // 7 lies outside the copied selection, so copy gives way to paste.
    menu.setPosition(7);
    EXPECT_FALSE(menu.copyFunctionalityAvailable());
    EXPECT_TRUE(menu.pasteFunctionalityAvailable());

    // Delete segment: one step.
    f.controller->setSelectedSegment(segment);
    // Rows are performed by selector-style names ending in a colon.
    menu.performAction("deleteSegment:", nullptr);
    EXPECT_TRUE(track->segments().empty());
    // Deleting the selected segment also clears the selection that pointed at it.
    EXPECT_EQ(f.controller->selectedSegment(), nullptr);
    f.endEvent();
    EXPECT_EQ(f.undo().undoActionName(), "Delete Segment");
    f.undo().undo();
    EXPECT_EQ(track->segments().size(), 1u);

    // The rows name their steps as the keys do.
    f.position = 2;
    // Each row must name its undo step as its keyboard action does.
    for (const auto& [row, name] : { std::pair { "paste:", "Paste" }, std::pair { "split:", "Split" } }) {
        f.controller->setSelectedTrack(track);
        menu.performAction(row, nullptr);
        f.endEvent();
        EXPECT_EQ(f.undo().undoActionName(), name) << row;
    }
}

TEST(EditPopover, EditNotesOpensTheMenusTrackAndIsDisabledWithoutAnEditor)
{
    EditFixture f;
    f.musicSegment(0, 4, { { 0, 0, 960, 60, 100 } });
    f.select(f.music, { 0, 4 });
    KRWaveViewTrackMenuController menu(f.controller.get());
    menu.setPosition(1);
    EXPECT_TRUE(menu.midiNoteEditingFunctionalityAvailable());
    // The factory is one static slot shared by every menu, so the test saves it and puts it back
    // at its end.
    ASSERT_TRUE(KRWaveViewTrackMenuController::noteEditorFactory()) << "the note editor is the default";
    const auto standardFactory = KRWaveViewTrackMenuController::noteEditorFactory();
    // A null factory means no note editor, which must disable the row.
    KRWaveViewTrackMenuController::noteEditorFactory() = nullptr;
    VNTableView* table = menu.tableView();
    // The rows are built when the view is about to appear, so they are looked up after this call.
    menu.viewWillAppear(false);
    // Rows are found by object names of the form menuRow.<action>.
    VNTableViewCell* row = table->findChild<VNTableViewCell*>("menuRow.editNote");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->isEnabled());
    // A disabled row explains itself in its tooltip.
    EXPECT_FALSE(row->toolTip().isEmpty());
    VNTableViewCell* cut = table->findChild<VNTableViewCell*>("menuRow.cut");
    ASSERT_NE(cut, nullptr);
    EXPECT_TRUE(cut->isEnabled());
    EXPECT_EQ(cut->accessibleName(), "Cut");

    // With a note editor it opens the menu's track, whatever the session had selected.
    std::shared_ptr<KRSoundTrack> opened;
    // The replacement records which track it was asked to open and opens nothing.
    KRWaveViewTrackMenuController::noteEditorFactory()
        = [&](KRWaveViewController*, const std::shared_ptr<KRSoundTrack>& t) {
              opened = t;
              return nullptr;
          };
    // The session's selection is set elsewhere on purpose, so that opening the music track has to
    // move it.
    f.session->setSelectedTrack(f.tracks[0]);
    menu.editNote();
    EXPECT_EQ(opened, f.music);
    EXPECT_EQ(f.session->selectedTrack(), f.music);
    KRWaveViewTrackMenuController::noteEditorFactory() = standardFactory;
}

TEST(EditPopover, DeleteTrackAsksAndDeletesTheTrackItWasAskedFor)
{
    EditFixture f;
    f.controller->setSelectedTrack(f.tracks[0]);
    KRWaveViewTrackMenuController menu(f.controller.get());
    menu.deleteTrack();
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0]->title(), "Delete Track");
    // The deletion can be undone (below), so the alert says so rather than that it cannot.
    EXPECT_EQ(f.alerts[0]->message(), "Do you want to proceed? Undo (Ctrl+Z) brings the track back.");
    // Index 1 deletes, and index 0 cancels, as the dismissals below use them.
    const int destructive = f.alerts[0]->destructiveButtonIndex();
    ASSERT_EQ(destructive, 1);
    EXPECT_EQ(f.alerts[0]->buttonAtIndex(destructive)->accessibleDescription(),
        "Deletes the track; Undo (Ctrl+Z) brings it back with its segments");
    f.alerts[0]->dismissWithClickedButtonIndex(0, false);
    EXPECT_EQ(f.session->tracks().size(), 3u) << "Cancel keeps it";
    menu.deleteTrack();
    ASSERT_EQ(f.alerts.size(), 2u);
    f.alerts[1]->dismissWithClickedButtonIndex(1, false);
    EXPECT_EQ(f.session->tracks().size(), 2u);
    // A deleted track cannot stay selected.
    EXPECT_EQ(f.controller->selectedTrack(), nullptr);
    f.endEvent();
    f.undo().undo();
    EXPECT_EQ(f.session->tracks().size(), 3u);
    // Undo puts the track back at its old place, first in the session.
    EXPECT_EQ(f.session->tracks()[0], f.tracks[0]);
}

TEST(EditCommands, ActionsCarryTheUsualKeysAndFollowTheSelection)
{
    EditFixture f;
    KRWaveViewEditCommands& c = f.commands();
    EXPECT_EQ(c.copyAction()->shortcut(), QKeySequence(QKeySequence::Copy));
    EXPECT_EQ(c.cutAction()->shortcut(), QKeySequence(QKeySequence::Cut));
    EXPECT_EQ(c.pasteAction()->shortcut(), QKeySequence(QKeySequence::Paste));
    EXPECT_EQ(c.deleteAction()->shortcut(), QKeySequence(Qt::Key_Delete));
    EXPECT_EQ(c.undoAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    EXPECT_EQ(c.redoAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    // With nothing selected each edit action is disabled, says why in its tooltip, and is
    // registered on the GL view, where its shortcut is matched.
    for (QAction* a : { c.cutAction(), c.copyAction(), c.pasteAction(), c.deleteAction(), c.splitAction() }) {
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        EXPECT_FALSE(a->toolTip().isEmpty());
        EXPECT_TRUE(f.controller->glView()->actions().contains(a));
    }
    auto segment = f.fileSegment(f.tracks[0], 1, 2);
    f.position = 1.5;
    f.select(f.tracks[0], { 1, 1 });
    EXPECT_TRUE(c.copyAction()->isEnabled());
    EXPECT_TRUE(c.splitAction()->isEnabled());
    EXPECT_TRUE(c.deleteAction()->isEnabled());
    EXPECT_TRUE(c.undoAction()->isEnabled());
    c.copyAction()->trigger();
    // Paste becomes available only once the pasteboard holds something.
    EXPECT_TRUE(c.pasteAction()->isEnabled());
    // Delete on a time selection removes what it covers without touching the pasteboard.
    f.select(f.tracks[0], { 2, 0.5 });
    c.deleteAction()->trigger();
    EXPECT_EQ(f.tracks[0]->segments().size(), 2u);
    // The pasteboard still holds the 1 s copied from [1, 2) before the delete.
    EXPECT_EQ(pastedAudio()->range().duration, 1);
}

namespace {

// The edit commands as a user gives them, on a track of two segments that meet as after a
// split: A [1, 3) counting from 0, B [3, 5) counting from 20000. What the window's status line
// is told is kept; an older edit waits on the undo stack.
struct SelectionFixture : EditFixture {
    // A, [1, 3) with samples counting from 0.
    std::shared_ptr<KRAudioSegment> a;
    // B, [3, 5) with samples counting from 20000; added after A, so in front of it.
    std::shared_ptr<KRAudioSegment> b;
    std::vector<std::string> statuses;
    // The status hook in place before this fixture, put back by the destructor so the capture,
    // which holds this fixture's address, does not outlive it.
    std::function<void(const std::string&)> previousStatus;
    // Only its address is used, as the target the older undo step is registered on.
    int olderEdit = 0;

    SelectionFixture()
    {
        previousStatus = std::exchange(UserInterfaceHooks::installed().statusShown,
            [this](const std::string& message) { statuses.push_back(message); });
        a = fileSegment(tracks[0], 1, 2, 0);
        b = fileSegment(tracks[0], 3, 2, 20000);
        // The segment adds are closed as their own event and then dropped from the stack.
        endEvent();
        undo().removeAllActions();
        // An empty undo step named "Older Edit" sits at the top of the stack, so a command that
        // registers nothing leaves that name as the undo menu's name.
        undo().registerUndo(&olderEdit, [] {});
        undo().setActionName("Older Edit");
        // Ending the event seals the older step, so a later command's registration cannot join it.
        endEvent();
    }
    ~SelectionFixture() { UserInterfaceHooks::installed().statusShown = std::move(previousStatus); }

    // The action's key pressed on the focused timeline: Qt first offers it to the timeline
    // (the override), and fires the action's shortcut when nothing claimed the key.
    void press(QAction* action)
    {
        // Only the first key of the shortcut is pressed; the edit actions each use a single key
        // combination.
        const QKeyCombination key = action->shortcut()[0];
        QWidget* view = controller->glView();
        QKeyEvent override(QEvent::ShortcutOverride, key.key(), key.keyboardModifiers());
        // Marked unaccepted first, so acceptance can only come from the timeline claiming the key.
        override.setAccepted(false);
        QCoreApplication::sendEvent(view, &override);
        if (!override.isAccepted()) {
            // Nothing claimed the key, so the action fires as Qt's shortcut would fire it.
            action->trigger();
            return;
        }
        QKeyEvent keyPress(QEvent::KeyPress, key.key(), key.keyboardModifiers());
        // The timeline claimed the key, so it gets the key press itself and the action does not
        // fire.
        QCoreApplication::sendEvent(view, &keyPress);
    }

    // The track's segments by start: "1-3 3-5".
    std::string layout() const
    {
        std::vector<VNTimeRange> ranges;
        for (const auto& segment : tracks[0]->segments())
            ranges.push_back(segment->range());
        // The track's list runs front to back, not by time, so it is sorted by start before
        // printing.
        std::sort(ranges.begin(), ranges.end(), [](auto x, auto y) { return x.location < y.location; });
        std::string text;
        for (const VNTimeRange& r : ranges)
            text += (text.empty() ? "" : " ") + QString("%1-%2").arg(r.location).arg(r.end()).toStdString();
        return text;
    }
    // The pasteboard's audio: "<seconds>@<first sample>", empty when it holds none.
    static std::string pasteboard()
    {
        const auto copied = pastedAudio();
        // For instance "2@0" after copying all of A, or "1@500" after copying [1.5, 2.5) of A.
        return copied ? QString("%1@%2").arg(copied->range().duration).arg(firstSample(*copied)).toStdString() : "";
    }
};

enum class Way { Click, CtrlLeft, CtrlRight, TimeRange, None };

const char* nameOf(Way way)
{
    switch (way) {
    case Way::Click:
        return "a hold on A";
    case Way::CtrlLeft:
        return "Ctrl+Left";
    case Way::CtrlRight:
        return "Ctrl+Right";
    case Way::TimeRange:
        return "a time range over A";
    case Way::None:
        return "nothing";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

// Selects as the user does it `way`, on the selected track.
void selectBy(SelectionFixture& f, Way way)
{
    KRWaveViewEditCommands& c = f.commands();
    switch (way) {
    case Way::Click:
        // A long press at (200, 96) in the view; the case check in the test below expects it to
        // pick A.
        dynamic_cast<KRWaveViewSelector*>(f.controller->instrumentForName("Selector"))
            ->viewWasPressedForAWhile({ 200, 96 });
        break;
    case Way::CtrlLeft:
        // With the playhead at 3, where A and B meet, Ctrl+Left picks A and Ctrl+Right picks B.
        f.press(c.previousSegmentAction());
        break;
    case Way::CtrlRight:
        f.press(c.nextSegmentAction());
        break;
    case Way::TimeRange:
        // [1.5, 2.5) lies inside A, so cutting it leaves "1-1.5 2.5-3" and copies 1 s starting at
        // sample 500.
        f.controller->setSelectedRange({ 1.5, 1 });
        break;
    case Way::None:
        break;
    }
}

} // namespace

// A selection made by keys is the selection a click makes: every edit command acts on it the
// same way; one that cannot act says why in the status line and leaves no undo step, so the
// next Ctrl+Z takes back the last thing the user saw done and nothing older.
TEST(EditCommandsOnSelection, EveryCommandActsOnTheSelectionHoweverItWasMade)
{
    enum class Command { Copy, Cut, Delete, Paste, Split };
    struct Case {
        Command command;
        Way way;
        std::string layout; // after the command
        std::string pasteboard;
        std::string undoStep; // the undo menu's name after it
        std::string status; // what the status line was told, from its start
    };
    const std::string none = "1-3 3-5";
    // With no selection, copy, cut and delete each leave "Older Edit" on top and tell the status
    // line why; with one, cut and delete register a step and copy does not.
    const std::vector<Case> cases = {
        { Command::Copy, Way::Click, none, "2@0", "Older Edit", "" },
        { Command::Copy, Way::CtrlLeft, none, "2@0", "Older Edit", "" },
        { Command::Copy, Way::CtrlRight, none, "2@20000", "Older Edit", "" },
        { Command::Copy, Way::TimeRange, none, "1@500", "Older Edit", "" },
        { Command::Copy, Way::None, none, "", "Older Edit", "Nothing to copy: select a segment" },
        { Command::Cut, Way::Click, "3-5", "2@0", "Cut", "" },
        { Command::Cut, Way::CtrlLeft, "3-5", "2@0", "Cut", "" },
        { Command::Cut, Way::CtrlRight, "1-3", "2@20000", "Cut", "" },
        { Command::Cut, Way::TimeRange, "1-1.5 2.5-3 3-5", "1@500", "Cut", "" },
        { Command::Cut, Way::None, none, "", "Older Edit", "Nothing to cut: select a segment" },
        { Command::Delete, Way::Click, "3-5", "", "Delete Segment", "" },
        { Command::Delete, Way::CtrlLeft, "3-5", "", "Delete Segment", "" },
        { Command::Delete, Way::CtrlRight, "1-3", "", "Delete Segment", "" },
        { Command::Delete, Way::TimeRange, "1-1.5 2.5-3 3-5", "", "Delete", "" },
        { Command::Delete, Way::None, none, "", "Older Edit", "Nothing to delete: select a segment" },
    };
    // Paste and split cases are added for every way, since the way of selecting must not change
    // their result.
    std::vector<Case> everyWay = cases;
    // Paste (at 6) and split (at 2) act at the playhead whatever the selection.
    for (Way way : { Way::Click, Way::CtrlLeft, Way::CtrlRight, Way::TimeRange, Way::None }) {
        // 500 samples at 1000 Hz are 0.5 s placed at 6, past B's end; the first pasted sample is
        // 30000.
        everyWay.push_back({ Command::Paste, way, "1-3 3-5 6-6.5", "0.5@30000", "Paste", "" });
        // Split at 2 cuts A, which runs from 1 to 3.
        everyWay.push_back({ Command::Split, way, "1-2 2-3 3-5", "", "Split", "" });
    }
    for (const Case& k : everyWay) {
        SelectionFixture f;
        KRWaveViewEditCommands& c = f.commands();
        const char* commandName[] = { "copy", "cut", "delete", "paste", "split" };
        SCOPED_TRACE(std::string(commandName[int(k.command)]) + " after " + nameOf(k.way));
        // Preloaded because none of the ways copies anything.
        if (k.command == Command::Paste)
            KRAudioPasteboard::sharedPasteboard().setSoundSegments(
                { audioSegment(*f.tracks[0]->format(), { stairs16(500, 30000) }, 0) }, f.tracks[0]->format());

        // The track is selected (Down), the playhead where the two segments meet.
        f.position = 3;
        // Down with no track selected picks Track 1.
        f.press(c.nextTrackAction());
        ASSERT_EQ(f.controller->selectedTrack(), f.tracks[0]);
        selectBy(f, k.way);
        // Picked by a hold or a key, a segment is selected the one way.
        if (k.way == Way::Click || k.way == Way::CtrlLeft || k.way == Way::CtrlRight) {
            const auto picked = k.way == Way::CtrlRight ? f.b : f.a;
            EXPECT_EQ(f.controller->selectedSegment(), picked);
            EXPECT_EQ(f.controller->selectedRange(), picked->range());
            // Selecting a segment moves it to the front of the track's list.
            EXPECT_EQ(f.tracks[0]->segments().front(), picked) << "brought to the front";
            EXPECT_EQ(f.session->selectedTrack(), f.tracks[0]);
            // A segment selected the same way also opens the segment editor instrument.
            EXPECT_NE(f.controller->instrumentForName("SegmentEditor"), nullptr);
        }
        // Closes the selecting as its own event, so the command below registers in a separate
        // event.
        f.endEvent();

        // Paste at 6 past B, split at 2 inside A; the others at 3, where A and B meet.
        f.position = k.command == Command::Paste ? 6 : k.command == Command::Split ? 2 : 3;
        QAction* actions[] = { c.copyAction(), c.cutAction(), c.deleteAction(), c.pasteAction(), c.splitAction() };
        f.press(actions[int(k.command)]);
        f.endEvent();
        EXPECT_EQ(f.layout(), k.layout);
        EXPECT_EQ(SelectionFixture::pasteboard(), k.pasteboard);
        if (k.command == Command::Paste) {
            const auto pasted = std::dynamic_pointer_cast<KRAudioSegment>(f.tracks[0]->segments().front());
            ASSERT_TRUE(pasted);
            EXPECT_EQ(firstSample(*pasted), 30000);
        }
        EXPECT_EQ(f.undo().undoActionName(), k.undoStep);
        if (k.status.empty()) {
            // The message is built only when the expectation fails, that is when statuses has an
            // entry, so front() then has one to give.
            EXPECT_TRUE(f.statuses.empty()) << f.statuses.front();
        } else {
            ASSERT_EQ(f.statuses.size(), 1u);
            // rfind from position 0 tests that the status starts with the expected text; any
            // further explanation after it is allowed.
            EXPECT_EQ(f.statuses[0].rfind(k.status, 0), 0u) << f.statuses[0];
        }
        // What the command left untouched is the same segment, not a copy of it.
        for (const auto& kept : { f.a, f.b }) {
            const std::string range
                = QString("%1-%2").arg(kept->range().location).arg(kept->range().end()).toStdString();
            if (k.layout.find(range) != std::string::npos) {
                EXPECT_NE(std::find(f.tracks[0]->segments().begin(), f.tracks[0]->segments().end(), kept),
                    f.tracks[0]->segments().end());
            }
        }
        // A command that did nothing is not undone here: undo would take back the older edit
        // instead.
        if (k.undoStep != "Older Edit") {
            f.undo().undo();
            EXPECT_EQ(f.layout(), none) << "one Ctrl+Z takes the command back";
            EXPECT_EQ(f.undo().undoActionName(), "Older Edit") << "and nothing else";
        }
    }
}

// While playing, what the keys select stays selected as the playhead and then the view move
// along (each autoscroll step), and the commands act on it as when stopped; a segment added
// to a track still clears it.
TEST(EditCommandsOnSelection, WhatIsSelectedWhilePlayingSurvivesTheAutoscroll)
{
    struct Case {
        Way way;
        std::string layout; // after Cut
        std::string pasteboard;
    };
    const Case cases[] = {
        { Way::CtrlLeft, "3-5", "2@0" },
        { Way::CtrlRight, "1-3", "2@20000" },
        { Way::TimeRange, "1-1.5 2.5-3 3-5", "1@500" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(nameOf(k.way));
        SelectionFixture f;
        KRWaveViewEditCommands& c = f.commands();
        KRWaveViewController& v = *f.controller;
        // Each step moves the playhead 0.05 s, tells the controller, and renders three frames; the
        // end is fixed once, before the loop.
        const auto play = [&](double seconds) {
            for (const double end = f.position + seconds; f.position < end;) {
                f.position += 0.05;
                v.outputStatisticsDidChange();
                for (int i = 0; i < 3; ++i)
                    f.frame();
            }
        };
        // 10 s across the view: from 2 s the playhead moves alone, past 6 s the view too.
        f.position = 2;
        // Playing from 2 s, where the playhead moves and the view does not yet.
        f.playing = true;
        v.modelStateDidChange();
        play(0.2);
        // Four steps of 0.05 s bring the playhead to about 2.2 s, already under autoscroll.
        ASSERT_TRUE(v.autoScrolling());
        f.press(c.nextTrackAction());
        selectBy(f, k.way);
        const auto segment = v.selectedSegment();
        const VNTimeRange range = v.selectedRange();
        ASSERT_FALSE(KRWaveViewController::isEmptySelection(range));
        if (k.way != Way::TimeRange) {
            ASSERT_EQ(segment, k.way == Way::CtrlRight ? f.b : f.a);
        }

        // From about 2.2 s to about 7.2 s, past 6 s, so the view scrolls too.
        play(5);
        ASSERT_TRUE(v.autoScrolling());
        EXPECT_GT(v.timeOffset(), 0) << "the view scrolled along";
        EXPECT_EQ(v.selectedSegment(), segment);
        EXPECT_EQ(v.selectedRange(), range);
        EXPECT_EQ(v.selectedTrack(), f.tracks[0]);
        // The segment editor is present exactly when a segment, not only a time range, is
        // selected.
        EXPECT_EQ(v.instrumentForName("SegmentEditor") != nullptr, segment != nullptr);
        f.press(c.cutAction());
        f.endEvent();
        EXPECT_EQ(f.layout(), k.layout);
        EXPECT_EQ(SelectionFixture::pasteboard(), k.pasteboard);
        EXPECT_TRUE(f.statuses.empty()) << f.statuses.front();
    }

    SelectionFixture f;
    f.position = 2;
    f.playing = true;
    f.controller->modelStateDidChange();
    // At 2 the playhead is inside A, so the next segment is B.
    f.press(f.commands().nextSegmentAction());
    ASSERT_EQ(f.controller->selectedSegment(), f.b);
    // Adding a segment clears the selection even during playback.
    f.fileSegment(f.tracks[0], 8, 1);
    EXPECT_EQ(f.controller->selectedSegment(), nullptr);
    EXPECT_TRUE(KRWaveViewController::isEmptySelection(f.controller->selectedRange()));
}

// Each command that cannot act now: its action is disabled with the reason as its tooltip, its
// key tells that reason, and nothing changes, the undo stack included.
TEST(EditCommandsOnSelection, ACommandThatCannotActSaysWhyAndRegistersNothing)
{
    struct Case {
        const char* what;
        std::function<void(SelectionFixture&)> setUp;
        // A pointer to the const accessor of the command's action, called through `.*` below.
        QAction* (KRWaveViewEditCommands::*action)() const;
        std::string status;
    };
    const auto track = [](int i) {
        // Session order: 0 is Track 1, 1 the stereo Track 2 with no segments, 2 the music Track 3.
        return [i](SelectionFixture& f) { f.controller->setSelectedTrack(f.session->tracks()[std::size_t(i)]); };
    };
    const auto range = [](VNTimeRange r) { return [r](SelectionFixture& f) { f.select(f.tracks[0], r); }; };
    // Copies notes or audio, then selects the other kind of track, so the paste that follows is of
    // the wrong kind.
    const auto copied = [](bool notes) {
        return [notes](SelectionFixture& f) {
            if (notes) {
                f.musicSegment(0, 2, { { 0, 0, 960, 60, 100 } });
                f.select(f.music, { 0, 2 });
            } else {
                f.select(f.tracks[0], { 1, 1 });
            }
            ASSERT_TRUE(f.commands().copy());
            f.controller->setSelectedTrack(notes ? f.tracks[0] : f.music);
        };
    };
    using C = KRWaveViewEditCommands;
    // The position is 3 in every case, the point where A and B meet, which is strictly inside
    // neither.
    const Case cases[] = {
        { "copy, no track", [](SelectionFixture&) {}, &C::copyAction,
            "Nothing to copy: select a track first (Up or Down)" },
        { "paste, no track", [](SelectionFixture&) {}, &C::pasteAction,
            "Nothing to paste onto: select a track first (Up or Down)" },
        { "split, no track", [](SelectionFixture&) {}, &C::splitAction,
            "Nothing to split: select a track first (Up or Down)" },
        { "copy over no segment", range({ 5.5, 0.5 }), &C::copyAction,
            "Nothing to copy: the selection holds no audio or notes of Track 1" },
        { "cut of a range that only touches B's end", range({ 5, 1 }), &C::cutAction,
            "Nothing to cut: the selection holds no audio or notes of Track 1" },
        { "delete of a range that only touches A's start", range({ 0, 1 }), &C::deleteAction,
            "Nothing to delete: the selection holds no audio or notes of Track 1" },
        { "paste, nothing copied", track(0), &C::pasteAction, "Nothing to paste: copy or cut a selection first" },
        { "paste of notes onto audio", copied(true), &C::pasteAction,
            "The copied notes go onto a MIDI track, not onto Track 1" },
        { "paste of audio onto notes", copied(false), &C::pasteAction,
            "The copied audio goes onto an audio track, not onto Track 3" },
        { "split where A and B meet", track(0), &C::splitAction,
            "Nothing to split: the playhead is not inside an audio segment of Track 1" },
        { "the next segment of a track without any", track(1), &C::nextSegmentAction,
            "Track 2 has no segments to select" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SelectionFixture f;
        f.position = 3;
        k.setUp(f);
        f.endEvent();
        const std::string layout = f.layout();
        const std::string pasteboard = SelectionFixture::pasteboard();
        // The state before the key press, compared after it to show nothing changed.
        const std::string lastStep = f.undo().undoActionName();
        // Setting up may itself have told the status line something; only what the key press says
        // is checked.
        f.statuses.clear();
        QAction* action = (f.commands().*k.action)();
        // Brings enabled state and tooltips up to date with the setup at once, instead of waiting
        // for a later update.
        f.commands().updateActions();
        EXPECT_FALSE(action->isEnabled());
        EXPECT_EQ(action->toolTip().toStdString(), k.status);
        // Pressed though disabled: the key must still tell the reason through the status line.
        f.press(action);
        f.endEvent();
        EXPECT_EQ(f.statuses, std::vector<std::string> { k.status });
        EXPECT_EQ(f.layout(), layout);
        EXPECT_EQ(SelectionFixture::pasteboard(), pasteboard);
        EXPECT_EQ(f.undo().undoActionName(), lastStep);
        // Enabled again, the action shows what it does.
        action->setEnabled(true);
        EXPECT_EQ(action->toolTip().toStdString().find("Nothing"), std::string::npos);
    }
}
