/*
 * Tests an importer that turns a Standard MIDI file into music segments. It makes one segment for
 * each channel that has notes, in channel order within a track and in track order across a
 * format-1 file. Files are made by csvmidi from event lines, so the tool must be on the path.
 * populateChannels is driven directly for one track and import for a whole file; a failure reports
 * an error and leaves the output vector unchanged.
 */
#include "KRSMFImporter.h"
#include "MIDIFile.h"
#include "NoteAt.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// A MIDI file made by csvmidi from the given tracks' event lines ("<track>, <tick>, ...").
fs::path midiFile(int format, int division, const std::vector<std::string>& tracks)
{
    // Both paths are fixed, so each call overwrites the previous file.
    const fs::path csv = TestSupport::home() / "in.csv";
    const fs::path mid = TestSupport::home() / "in.mid";
    std::ofstream out(csv);
    // Header fields are the format, the number of tracks and the division.
    out << "0, 0, Header, " << format << ", " << tracks.size() << ", " << division << "\n";
    for (size_t i = 0; i < tracks.size(); ++i) {
        const int number = int(i) + 1;
        out << number << ", 0, Start_track\n";
        size_t start = 0;
        const std::string& lines = tracks[i];
        while (start < lines.size()) {
            const size_t end = lines.find('\n', start);
            // Each event line gets its track number in front; a last piece with no newline after
            // it runs to the end of the string.
            out << number << ", " << lines.substr(start, end - start) << "\n";
            start = end == std::string::npos ? lines.size() : end + 1;
        }
        // Every track ends at tick 100000, after all events used here.
        out << number << ", 100000, End_track\n";
    }
    out << "0, 0, End_of_file\n";
    out.close();
    EXPECT_EQ(TestSupport::run("csvmidi " + csv.string() + " " + mid.string()), 0);
    return mid;
}

} // namespace

TEST(KRSMFImporter, SplitsATrackByChannelAndScalesVelocitiesByMainVolume)
{
    // At 480 a tick is worth 8 of the notes' ticks. Channel 5 has only a note-off, so no segment
    // is made for it and four channels result. That off at 720 leaves channel 3's note open until
    // its own off at 960: 720 ticks give 5760. Main volume 0 scales 127 to 0.
    const fs::path path = midiFile(0, 480,
        { "0, Note_on_c, 9, 36, 110\n"
          "0, Control_c, 2, 7, 64\n"
          "0, Control_c, 3, 7, 0\n"
          "0, Note_on_c, 2, 60, 100\n"
          "0, Note_on_c, 0, 60, 100\n"
          "240, Note_on_c, 3, 61, 127\n"
          "480, Note_on_c, 2, 60, 0\n"
          "480, Note_off_c, 9, 36, 0\n"
          "720, Note_off_c, 5, 61, 0\n"
          "960, Note_off_c, 0, 60, 0\n"
          "960, Note_off_c, 3, 61, 0\n" });
    MIDI::File file(path);
    ASSERT_TRUE(file.read());
    KRSMFImporter importer(path);
    std::map<int32_t, std::shared_ptr<KRMusicSegment>> channels;
    // populateChannels fills the map, keyed by channel number, from one track.
    EXPECT_TRUE(importer.populateChannels(channels, *file.track(0), file));
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[0]->notes()->notes(), std::vector<VNNoteInfo> { noteAt(0, 7680, 60, 100) });
    EXPECT_EQ(channels[2]->notes()->notes(), std::vector<VNNoteInfo> { noteAt(0, 3840, 60, 50) }) << "100 x 64 / 127";
    EXPECT_EQ(channels[3]->notes()->notes(), std::vector<VNNoteInfo> { noteAt(1920, 5760, 61, 1) }) << "never 0";
    EXPECT_EQ(channels[9]->notes()->notes(), std::vector<VNNoteInfo> { noteAt(0, 3840, 36, 110) });

    std::vector<std::shared_ptr<KRMusicSegment>> segments;
    // import orders segments by channel (0, 2, 3, 9), so index 1 is channel 2 and index 3 is the
    // drum note on channel 9.
    ASSERT_TRUE(importer.import(segments));
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[1]->notes()->noteAtIndex(0)->velocity, 50);
    EXPECT_EQ(segments[3]->notes()->noteAtIndex(0)->note, 36);

    // The imported segment survives a save and a reopen with its velocity.
    const fs::path saved = TestSupport::home() / "saved.mid";
    // segments[2] is channel 3, whose velocity of 1 must survive the save.
    ASSERT_TRUE(segments[2]->writeToURL(saved, false));
    EXPECT_EQ(KRMusicSegment::segmentWithContentsOfURL(saved, 0)->notes()->notes(), segments[2]->notes()->notes());
}

TEST(KRSMFImporter, ImportsEveryTrackOfFormatOneAndOnlyTheFirstOtherwise)
{
    const std::vector<std::string> tracks = {
        "0, Note_on_c, 4, 50, 90\n0, Note_on_c, 1, 51, 90\n",
        "0, Title_t, \"Bass\"\n96, Note_on_c, 0, 40, 80\n192, Note_off_c, 0, 40, 0\n",
        "0, Note_on_c, 1, 70, 70\n",
    };
    std::vector<std::shared_ptr<KRMusicSegment>> segments;
    // Track 1 gives channel 1 before channel 4 although 4 came first. Track 2's title event makes
    // no segment, and track 3 adds its own segment for channel 1.
    ASSERT_TRUE(KRSMFImporter(midiFile(1, 96, tracks)).import(segments));
    std::vector<int> order;
    for (const auto& segment : segments)
        order.push_back(segment->notes()->noteAtIndex(0)->note);
    EXPECT_EQ(order, (std::vector<int> { 51, 50, 40, 70 }));
    // 96 ticks at division 96 is one beat: the note starts at 3840 and lasts 3840.
    EXPECT_EQ(segments[2]->notes()->notes(), std::vector<VNNoteInfo> { noteAt(3840, 3840, 40, 80) });

    // The same vector is reused and import replaces its contents, so format 2 leaves only the
    // first track's two segments.
    ASSERT_TRUE(KRSMFImporter(midiFile(2, 96, tracks)).import(segments));
    EXPECT_EQ(segments.size(), 2u);
}

TEST(KRSMFImporter, ReportsAnUnreadableFileAndLeavesTheOutputAlone)
{
    std::vector<std::shared_ptr<KRMusicSegment>> segments { std::make_shared<KRMusicSegment>() };
    Error error;
    EXPECT_FALSE(KRSMFImporter(TestSupport::home() / "missing.mid").import(segments, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(segments.size(), 1u);

    const fs::path truncated = TestSupport::home() / "cut.mid";
    // operator<< with a char pointer stops at the first NUL, so only the four letters MThd reach
    // the file.
    std::ofstream(truncated) << "MThd\0\0\0\6";
    EXPECT_FALSE(KRSMFImporter(truncated).import(segments, &error));
    // A header cut short is reported with 259, the code the segment reader gives for a track the
    // file lacks.
    EXPECT_EQ(error.code, 259);
    EXPECT_EQ(segments.size(), 1u);

    // A file with no track imports nothing, successfully.
    const fs::path empty = TestSupport::home() / "empty.mid";
    // Written with no track added.
    MIDI::File(empty).write();
    EXPECT_TRUE(KRSMFImporter(empty).import(segments, &error));
    // A successful import empties the vector it is given.
    EXPECT_TRUE(segments.empty());
}
