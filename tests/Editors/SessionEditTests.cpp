// Timeline edits judged by what leaves the editor: the samples a rendered session plays and the
// files a saved session holds.

#include "../SessionGraph/GraphTestSupport.h"
#include "KRAudioGraphFactory.h"
#include "KRAudioPasteboard.h"
#include "KRAutomationAudioUnit.h"
#include "KRMusicSegment.h"
#include "KRSessionManager.h"
#include "KRWaveViewAutomationEditor.h"
#include "KRWaveViewEditCommands.h"
#include "KRWaveViewSegmentEditor.h"
#include "Value.h"
#include "WaveViewFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using GraphTest::audioSegment;
using GraphTest::sessionFormat;
using GraphTest::stairs16;

// Every session here runs at 8000 frames per second, which also converts seconds to frame indices:
// 2 s is frame 16000.
constexpr uint32_t kRate = 8000;

// The left channel of the session rendered offline from 0 for `seconds`.
std::vector<float> render(KRModel& model, const KRSoundSession& session, double seconds)
{
    KRAudioGraphFactory factory;
    // The graph is built, initialized, given the session's parameters and started, in that order.
    // It is then set to position 0 before the first pull.
    auto graph = factory.processingGraphForSession(KRGraphDescription::of(session, model));
    EXPECT_TRUE(graph && graph->initialize());
    factory.applyParametersOfSession(KRGraphDescription::of(session, model), *graph->plan());
    EXPECT_TRUE(graph->start());
    factory.setCurrentPosition(0, *graph->plan());
    std::vector<float> left;
    // Frames are pulled in cycles of 256 until at least seconds * kRate have been collected. Only
    // whole cycles are appended, so the result can be longer than asked; 4 s is 32000 frames,
    // exactly 125 cycles.
    constexpr uint32_t kCycle = 256;
    while (left.size() < std::size_t(seconds * kRate)) {
        EngineTest::Buffers buffers(2, kCycle);
        uint32_t flags = 0;
        EXPECT_EQ(EngineTest::guardedPull(*graph, &buffers.list, kCycle, &flags), 0);
        // A cycle flagged as silent contributes zeros, whatever its buffer holds.
        const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
        for (uint32_t i = 0; i < kCycle; ++i)
            left.push_back(silent ? 0.0f : buffers.channel(0)[i]);
    }
    graph->stop();
    graph->uninitialize();
    return left;
}

// A wave view over a saved session of the sandbox: a mono track holding two segments over
// counting samples and a music track holding one segment.
struct SavedSessionFixture : WaveViewFixture {
    KRSessionManager manager { model };
    std::shared_ptr<KRSoundSession> saved;
    std::shared_ptr<KRSoundTrack> mono;
    std::shared_ptr<KRSoundTrack> music;
    std::shared_ptr<KRAudioSegment> first;
    std::shared_ptr<KRAudioSegment> second;

    // The fixture starts with no tracks and builds its own session through the manager, which
    // gives the session the folder that save and files work on.
    SavedSessionFixture()
        : WaveViewFixture(0)
    {
        saved = manager.createSessionWithSampleRate(kRate, 16);
        const StreamDescription format = sessionFormat(16, 1, kRate);
        mono = KRSoundTrack::create(&format, KRTrackTypeMono);
        mono->setOutput("output");
        saved->addTrack(mono);
        // first holds 2 s of frames placed at 1 s, so it covers 1 to 3 s. second holds 1 s of
        // frames placed at 4 s, so it covers 4 to 5 s.
        first = audioSegment(format, { stairs16(2 * kRate) }, 1);
        second = audioSegment(format, { stairs16(kRate, 5000) }, 4);
        mono->addSegment(first);
        mono->addSegment(second);
        music = KRSoundTrack::create(&format, KRTrackTypeMusic);
        saved->addTrack(music);
        auto notes = std::make_shared<KRMusicSegment>();
        notes->notes()->addNote({ 0, 0, 960, 60, 100 });
        notes->notes()->addNote({ 2, 0, 960, 62, 100 });
        // The music segment covers 0 to 4 s.
        notes->setRange({ 0, 4 });
        music->addSegment(notes);
        model.setCurrentSession(saved);
        loop.drain();
        // Clearing the undo stack keeps the setup out of the undo history, so a test that undoes
        // once takes back only its own edit.
        model.undo().undoManager()->removeAllActions();
    }
    // The pasteboard is shared, so resetting it keeps a copy made in one test from reaching the
    // next.
    ~SavedSessionFixture() { KRAudioPasteboard::sharedPasteboard().reset(); }

    void save()
    {
        Error error;
        ASSERT_TRUE(manager.flushSession(*saved, &error)) << error.description;
    }
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> out;
        // Each entry directly in the session folder is read whole, in binary, and keyed by its
        // file name. The iteration does not descend into subfolders.
        for (const auto& entry : fs::directory_iterator(saved->url())) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            out[entry.path().filename().string()] = text.str();
        }
        return out;
    }
    // This parses Tracks.json from the session folder, which a save must have written.
    Value tracksFile() const { return *Value::readJSONFile(saved->url() / "Tracks.json"); }
};

} // namespace

TEST(SessionEdits, AStartTrimKeepsTheAudioAtItsTimeAndItsUndoBringsTheRestBack)
{
    WaveViewFixture f(0);
    auto session = std::make_shared<KRSoundSession>(kRate, 16, "");
    const StreamDescription format = sessionFormat(16, 1, kRate);
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    track->setOutput("output");
    session->addTrack(track);
    // The segment holds 2 s of counting samples placed at 1 s, so it plays from 1 to 3 s.
    auto segment = audioSegment(format, { stairs16(2 * kRate, 1) }, 1); // [1, 3)
    track->addSegment(segment);
    f.model.setCurrentSession(session);
    f.loop.drain();
    const std::vector<float> before = render(f.model, *session, 4);
    // Frame 16000 (2 s) lies in the middle of the segment, so a non-zero sample there shows the
    // render carries the audio.
    ASSERT_NE(before[std::size_t(2 * kRate)], 0.0f);

    f.controller->setSelectedTrack(track);
    f.controller->setSelectedSegment(segment);
    auto* editor = dynamic_cast<KRWaveViewSegmentEditor*>(f.controller->instrumentForName("SegmentEditor"));
    ASSERT_NE(editor, nullptr);
    // x 100 is the segment's start at 1 s, and y 144 is the only lane's bottom edge, where the
    // start handle is grabbed.
    editor->beginDrag({ 100, 144 }); // the start handle
    // 50 pixels at 0.01 s per pixel is 0.5 s, and 150 is the x the press has reached.
    editor->updateDrag(50, 150, 1); // 0.5 s later
    editor->endDrag();
    f.loop.drain();
    ASSERT_NEAR(segment->range().location, 1.5, 1e-12);
    const std::vector<float> after = render(f.model, *session, 4);
    // 1.5 s is frame 12000. Every frame before it must be silent, except the one just before the
    // boundary, which is left unchecked.
    for (std::size_t i = 0; i < std::size_t(1.5 * kRate) - 1; ++i)
        ASSERT_EQ(after[i], 0.0f) << "before the new start, frame " << i;
    // From frame 12001 to 23998, the output matches the untrimmed render frame for frame. The trim
    // removed the first 0.5 s without shifting the rest in time.
    for (std::size_t i = std::size_t(1.5 * kRate) + 1; i < std::size_t(3 * kRate) - 1; ++i)
        ASSERT_EQ(after[i], before[i]) << "the same sound at the same time, frame " << i;

    // After the undo, the whole render equals the original again, including the 0.5 s the trim had
    // removed.
    f.model.undo().undoManager()->undo();
    EXPECT_EQ(render(f.model, *session, 4), before);
}

TEST(SessionEdits, ASplitSavedAndReopenedCoversTheBytesOfTheWhole)
{
    SavedSessionFixture f;
    // 1.75 s falls inside first, which covers 1 to 3 s.
    f.position = 1.75;
    f.controller->setSelectedTrack(f.mono);
    ASSERT_TRUE(f.controller->editCommands().split());
    f.save();
    const Value tracks = f.tracksFile();
    const Value& segments = tracks[0]["Segments"];
    ASSERT_EQ(segments.asArray()->size(), 3u);
    // The parts stand where the whole stood: behind the second segment, the right one first.
    EXPECT_EQ(segments[0]["Range"]["Location"].doubleValue(), 4);
    const Value& right = segments[1]["Files"][0]["Range"];
    const Value& left = segments[2]["Files"][0]["Range"];
    // The two parts share one file and split its byte range with no gap or overlap. The left
    // part's offset plus length equals the right part's offset, and the two lengths add up to the
    // whole.
    EXPECT_EQ(left["Offset"].integerValue() + left["Length"].integerValue(), right["Offset"].integerValue());
    EXPECT_EQ(left["Length"].integerValue() + right["Length"].integerValue(), int64_t(f.first->byteRanges()[0].length));
    EXPECT_EQ(segments[1]["Files"][0]["FileName"].stringValue(), segments[2]["Files"][0]["FileName"].stringValue());

    // A separate manager reopens the saved folder, so the checks read what was written to disk
    // rather than the objects in memory.
    KRSessionManager reopening(f.model);
    Error error;
    auto reopened = reopening.openSessionAtURL(f.saved->url(), &error);
    ASSERT_TRUE(reopened) << error.description;
    const auto& parts = reopened->tracks()[0]->segments();
    ASSERT_EQ(parts.size(), 3u);
    uint64_t bytes = 0;
    for (std::size_t i = 1; i < 3; ++i)
        bytes += std::dynamic_pointer_cast<KRAudioSegment>(parts[i])->byteRanges()[0].length;
    EXPECT_EQ(bytes, f.first->byteRanges()[0].length);
    // The left part keeps the start at 1 s and runs 1.75 - 1 = 0.75 s. The right part starts at
    // the split and runs 3 - 1.75 = 1.25 s.
    EXPECT_EQ(parts[2]->range(), (VNTimeRange { 1, 0.75 }));
    EXPECT_EQ(parts[1]->range(), (VNTimeRange { 1.75, 1.25 }));
}

TEST(SessionEdits, EveryEditUndoneLeavesTheSavedFilesAsTheyWere)
{
    using Edit = std::function<void(SavedSessionFixture&)>;
    // Builds an edit that selects first and drags it with the segment editor from the given point
    // by dx pixels. The second argument to updateDrag is the x the press reaches.
    const auto segmentDrag = [](QPointF from, double dx) {
        return [from, dx](SavedSessionFixture& f) {
            f.controller->setSelectedTrack(f.mono);
            f.controller->setSelectedSegment(f.first);
            auto* editor = dynamic_cast<KRWaveViewSegmentEditor*>(f.controller->instrumentForName("SegmentEditor"));
            ASSERT_NE(editor, nullptr);
            editor->beginDrag(from);
            editor->updateDrag(dx, from.x() + dx, 1);
            editor->endDrag();
        };
    };
    // Each edit runs against a fresh saved session, and its name labels any failure output.
    const std::vector<std::pair<const char*, Edit>> edits {
        { "split",
            [](SavedSessionFixture& f) {
                f.position = 2;
                f.controller->setSelectedTrack(f.mono);
                ASSERT_TRUE(f.controller->editCommands().split());
            } },
        { "cut across both segments",
            [](SavedSessionFixture& f) {
                f.controller->setSelectedTrack(f.mono);
                // The range 2.5 to 4.5 s reaches into both first (1 to 3 s) and second (4 to 5 s).
                f.controller->setSelectedRange({ 2.5, 2 });
                ASSERT_TRUE(f.controller->editCommands().cut());
            } },
        { "cut of some notes",
            [](SavedSessionFixture& f) {
                f.controller->setSelectedTrack(f.music);
                // This selects 0.9 to 1.1 s on the music track.
                f.controller->setSelectedRange({ 0.9, 0.2 });
                ASSERT_TRUE(f.controller->editCommands().cut());
            } },
        { "paste",
            [](SavedSessionFixture& f) {
                f.controller->setSelectedTrack(f.mono);
                f.controller->setSelectedRange({ 1, 1 });
                ASSERT_TRUE(f.controller->editCommands().copy());
                f.loop.drain(); // copying is no edit
                // Clearing the undo stack after the copy leaves the paste as the only step the
                // undo below takes back.
                f.model.undo().undoManager()->removeAllActions();
                // 7 s lies past both segments.
                f.position = 7;
                f.controller->editCommands().paste();
            } },
        { "delete segment",
            [](SavedSessionFixture& f) {
                f.controller->setSelectedTrack(f.mono);
                f.controller->setSelectedSegment(f.first);
                ASSERT_TRUE(f.controller->editCommands().deleteSegment());
            } },
        { "mute",
            [](SavedSessionFixture& f) {
                f.controller->setSelectedTrack(f.mono);
                f.controller->setSelectedSegment(f.first);
                f.controller->editCommands().setSegmentMuted(true);
            } },
        { "automation mark",
            [](SavedSessionFixture& f) {
                f.controller->setSelectedTrack(f.mono);
                ASSERT_TRUE(f.controller->editCommands().addAutomationMark("volume", 2, 0.5f));
            } },
        { "start trim", segmentDrag({ 100, 144 }, 40) },
        { "move", segmentDrag({ 200, 96 }, 123) },
        { "fade in", segmentDrag({ 100, 48 }, 30) },
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        SavedSessionFixture f;
        // The session is saved before the snapshot, so the comparison is between files written by
        // the same save.
        f.save();
        const auto before = f.files();
        edit(f);
        f.loop.drain();
        f.save();
        EXPECT_NE(f.files(), before) << "the edit shows in the files";
        f.model.undo().undoManager()->undo();
        // After one undo, nothing is left to undo, so each edit is exactly one undo step.
        EXPECT_FALSE(f.model.undo().undoManager()->canUndo()) << "one step";
        f.save();
        const auto after = f.files();
        // Only the files present before the edit are compared, and a file gone after the undo
        // shows as "(missing)". A file the edit added is not checked.
        for (const auto& [file, text] : before)
            EXPECT_EQ(after.count(file) ? after.at(file) : std::string("(missing)"), text) << file;
    }
}
