/*
 * Checks that a music segment writes its notes as a Standard MIDI file and reads them back. The
 * tests cover exact bytes for small cases, round trips through writeToURL and
 * segmentWithContentsOfURL, hand-built files at other divisions and time codes, and files made or
 * read by the csvmidi and midicsv tools. The helpers turn files into and out of space-separated
 * hex, so an expected file is one string compared whole. Each test writes under
 * TestSupport::home() and reads back what the code under test wrote. The last tests cover failed
 * writes, missing files and tracks, copies and observer notices.
 */
#include "KRMusicSegment.h"
#include "NoteAt.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Renders a whole file as two uppercase hex digits a byte, separated by single spaces, so a failed
// comparison shows the bytes that differ.
std::string fileHex(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // Four characters hold two hex digits, a space and the terminating NUL, so each snprintf call
    // writes exactly one byte's text.
    char buffer[4];
    // in.get() returns each byte as a nonnegative int and EOF only at the end, so a 0xFF byte
    // never stops the loop early.
    for (int byte; (byte = in.get()) != EOF;) {
        std::snprintf(buffer, sizeof buffer, "%02X ", byte);
        text += buffer;
    }
    // Drops the trailing space so the text matches expectations joined with single spaces; an
    // empty file gives an empty string and nothing to pop.
    if (!text.empty())
        text.pop_back();
    return text;
}

// The inverse of fileHex: writes one byte for each hex pair, truncating any file already at the
// path.
void writeHex(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    std::istringstream in(text);
    // Each whitespace-separated pair is parsed in base 16, the format fileHex produces, so text
    // read from one file writes the same bytes to another.
    for (std::string pair; in >> pair;)
        out.put(char(std::stoul(pair, nullptr, 16)));
}

// Builds a segment from notes in the order given; addNote decides where each one goes, so tests
// can pass notes out of order and expect them sorted.
std::shared_ptr<KRMusicSegment> segmentWith(const std::vector<VNNoteInfo>& notes)
{
    auto segment = std::make_shared<KRMusicSegment>();
    for (const auto& info : notes)
        segment->notes()->addNote(info);
    return segment;
}

// A format-0 file with one track of the given events at the given division.
std::string smf(const std::string& division, const std::string& events)
{
    // Counts the event bytes as the number of hex pairs in the text.
    std::istringstream in(events);
    size_t length = 0;
    for (std::string pair; in >> pair;)
        ++length;
    // The buffer holds the fixed header text plus the division string and the two length bytes.
    char header[96];
    // Only the two low bytes of the four-byte track length come from the count and the two high
    // ones are fixed at zero, so the events must stay under 65536 bytes.
    std::snprintf(header, sizeof header, "4D 54 68 64 00 00 00 06 00 00 00 01 %s 4D 54 72 6B 00 00 %02zX %02zX ",
        division.c_str(), length >> 8, length & 0xFF);
    return header + events;
}

// The header stops before the four-byte track length, which each test appends for its own events.
const std::string kHeader = "4D 54 68 64 00 00 00 06 00 00 00 01 0F 00 4D 54 72 6B";
// Each file written here begins its track with these events at tick 0, before any note; even an
// empty segment writes them.
const std::string kTempoAndSignature = "00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08";

} // namespace

TEST(KRMusicSegment, WritesTheExactBytesOfOneNote)
{
    const fs::path path = TestSupport::home() / "one.mid";
    // One note of 3840 ticks, one beat at the writer's division, becomes a note-on at tick 0 and a
    // note-off a beat later, followed by the end of track.
    ASSERT_TRUE(segmentWith({ noteAt(0, 3840, 60) })->writeToURL(path, false));
    EXPECT_EQ(
        fileHex(path), kHeader + " 00 00 00 1C " + kTempoAndSignature + " 00 90 3C 64 9E 00 80 3C 00 00 FF 2F 00");
}

TEST(KRMusicSegment, WritesNoteOffsBeforeANoteOnOfTheSameTick)
{
    const fs::path path = TestSupport::home() / "three.mid";
    // The note at 1920 ends at 2880 and the first note ends at 3840, the tick where the
    // zero-length note starts. The expected bytes put that note-off before the new note-on, and
    // the zero-length note's own on and off fall on that same tick.
    ASSERT_TRUE(
        segmentWith({ noteAt(0, 3840, 60), noteAt(1920, 960, 64), noteAt(3840, 0, 67) })->writeToURL(path, false));
    EXPECT_EQ(fileHex(path),
        kHeader + " 00 00 00 2C " + kTempoAndSignature
            + " 00 90 3C 64 8F 00 40 64 87 40 80 40 00 87 40 3C 00 00 90 43 64 00 80 43 00 00 FF 2F 00");

    // A segment with no notes still writes a complete file: the tempo and signature events, then
    // the end of track.
    ASSERT_TRUE(KRMusicSegment().writeToURL(path, false));
    EXPECT_EQ(fileHex(path), kHeader + " 00 00 00 13 " + kTempoAndSignature + " 00 FF 2F 00");
}

TEST(KRMusicSegment, WritesNotesOutOfOrderSortedAndMendsNegativeValues)
{
    const fs::path path = TestSupport::home() / "sorted.mid";
    // The notes are given out of order, one with a negative length and one with velocity 0. Read
    // back, they are sorted by start, the length becomes 0, and the velocity becomes 1, the lowest
    // a note-on carries without meaning note-off.
    auto segment = segmentWith({ noteAt(3840, 100, 62), noteAt(0, -50, 60), noteAt(0, 10, 61, 0) });
    ASSERT_TRUE(segment->writeToURL(path, false));
    // Track 0 is the only track the writer makes.
    auto back = KRMusicSegment::segmentWithContentsOfURL(path, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->notes()->notes(),
        (std::vector<VNNoteInfo> { noteAt(0, 0, 60), noteAt(0, 10, 61, 1), noteAt(3840, 100, 62) }));
}

TEST(KRMusicSegment, RoundTripsNotesAtItsOwnDivision)
{
    // Edge cases that must come back exactly: lengths of zero and one tick, velocities 1 and 127,
    // a note one tick short of a beat, and shared starts. It also holds a note at 3840 × 60000 +
    // 17 = 230,400,017 ticks with a long length.
    const std::vector<VNNoteInfo> notes = {
        noteAt(0, 0, 60),
        noteAt(0, 0, 61, 1),
        noteAt(0, 7, 62, 127),
        noteAt(3839, 1, 63),
        noteAt(3840, 3840, 60),
        noteAt(5000, 0, 64),
        noteAt(5000, 2000, 65),
        noteAt(7680, 0, 60),
        noteAt(int64_t(3840) * 60000 + 17, 123456, 70),
    };
    const fs::path path = TestSupport::home() / "round.mid";
    // The writer uses 3840 ticks a beat, the unit the notes are in, so no tick is rounded and
    // every note must compare equal.
    ASSERT_TRUE(segmentWith(notes)->writeToURL(path, true));
    auto back = KRMusicSegment::segmentWithContentsOfURL(path, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->notes()->notes(), notes);
    // A segment that was read keeps the path it came from and starts with no note selected, shown
    // as -1.
    EXPECT_EQ(back->url(), path);
    EXPECT_EQ(back->notes()->selecteNoteIndex(), -1);
}

TEST(KRMusicSegment, ReadsNoteOffsAsTheFileFormatDefines)
{
    const fs::path path = TestSupport::home() / "quirks.mid";
    // Earlier versions' form: tempo with one data byte, denominator byte 4, no
    // end of track. Same pitch on at 0 and 100, off at 200 and 300: each off ends the
    // earliest open note of its pitch; a note-on of velocity 0 ends a note; on and off
    // on one tick make a note of no length, which a later stray off leaves alone.
    writeHex(path,
        smf("0F 00",
            "00 FF 51 01 78 00 FF 58 04 04 04 00 00 "
            "00 90 3C 64 64 3C 64 64 80 3C 00 64 3C 00 "
            "00 90 40 50 81 00 40 00 "
            "00 41 50 00 80 41 00 81 00 41 00"));
    // The expected notes keep the file's ticks unchanged, because this division is the unit the
    // notes use.
    auto segment = KRMusicSegment::segmentWithContentsOfURL(path, 0);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->notes()->notes(),
        (std::vector<VNNoteInfo> {
            // The first note runs from 0 to 200 and the second from 100 to 300: each off went to
            // the earlier open note of pitch 60, first in, first out.
            noteAt(0, 200, 60), noteAt(100, 200, 60), noteAt(300, 128, 64, 80), noteAt(428, 0, 65, 80) }));
}

TEST(KRMusicSegment, ReadsAnyDivisionWithoutEverDividingByZero)
{
    const fs::path path = TestSupport::home() / "division.mid";
    const std::string events = "00 90 3C 64 83 60 80 3C 00 00 FF 2F 00 00 90 3E 64"; // off at 480; notes after the end
    // Lengths scale as ticks × 3840 ÷ division, multiplying first. 480 × 3840 = 1,843,200, which
    // divided by 96 is 19,200 (five beats) and by 7 is 263,314.28, truncated to 263,314. The note
    // after the end of track is never read, so each case gives one note.
    const std::vector<std::pair<std::string, VNNoteInfo>> cases = {
        { "01 E0", noteAt(0, 3840, 60) }, // 480 per quarter
        { "00 60", noteAt(0, 5 * 3840, 60) }, // 96
        { "00 07", noteAt(0, 263314, 60) }, // 7: 480 / 7 * 3840, truncated
        { "00 00", noteAt(0, 0, 60) }, // 0: every quotient is 0
        { "E7 28", noteAt(0, 0, 60) }, // time code
    };
    // Each division rewrites the same file and reads it again; SCOPED_TRACE names the division in
    // any failure.
    for (const auto& [division, expected] : cases) {
        SCOPED_TRACE(division);
        writeHex(path, smf(division, events));
        auto segment = KRMusicSegment::segmentWithContentsOfURL(path, 0);
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->notes()->notes(), std::vector<VNNoteInfo> { expected });
    }

    // At division 1 a five-byte delta puts a note past the last beat an int32 holds: left out.
    writeHex(path, smf("00 01", "00 90 3C 64 90 80 80 80 00 90 3E 64"));
    // The read still succeeds: only the far note is dropped, and the first one stays.
    auto far = KRMusicSegment::segmentWithContentsOfURL(path, 0);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->notes()->noteCount(), 1u);
}

TEST(KRMusicSegment, ReadsFilesMadeByCsvmidi)
{
    // Ticks at division D, and the notes they must give at 3840 per beat.
    struct Case {
        // The division the file is written at; each of its ticks counts 3840 ÷ division of the
        // notes' ticks.
        int division;
        std::string events;
        std::vector<VNNoteInfo> notes;
    };
    // At 96 a tick is worth 40: tick 48 gives 1920, and the velocity-0 note-on at 120 ends pitch
    // 62 after 72 ticks, giving 2880. Tick 200 gives 8000 = 2 × 3840 + 320, and its 50 ticks give
    // 2000. At 480 a tick is worth 8: tick 1 gives 8, the off at 959 gives 958 × 8 = 7664, and
    // tick 100000 gives 800,000 = 208 × 3840 + 1280.
    const std::vector<Case> cases = {
        { 96,
            "1, 0, Note_on_c, 0, 60, 90\n1, 48, Note_on_c, 0, 62, 91\n1, 96, Note_off_c, 0, 60, 0\n"
            "1, 120, Note_on_c, 0, 62, 0\n1, 200, Note_on_c, 0, 64, 92\n1, 250, Note_off_c, 0, 64, 64\n",
            { noteAt(0, 3840, 60, 90), noteAt(1920, 2880, 62, 91), noteAt(2 * 3840 + 320, 2000, 64, 92) } },
        { 480,
            "1, 1, Note_on_c, 3, 60, 90\n1, 720, Note_on_c, 3, 61, 91\n1, 959, Note_off_c, 3, 60, 0\n"
            "1, 1440, Note_off_c, 3, 61, 0\n1, 100000, Note_on_c, 3, 62, 1\n1, 100001, Note_off_c, 3, 62, 0\n",
            { noteAt(8, 7664, 60, 90), noteAt(3840 + 1920, 5760, 61, 91), noteAt(208 * 3840 + 1280, 8, 62, 1) } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.division);
        const fs::path csv = TestSupport::home() / "in.csv";
        const fs::path mid = TestSupport::home() / "in.mid";
        // Track 1 carries the events under test. Track 2 holds a single note on channel 0, so the
        // file has two tracks and the reader must choose one by index.
        std::ofstream(csv) << "0, 0, Header, 1, 2, " << c.division << "\n1, 0, Start_track\n1, 0, Tempo, 400000\n"
                           << c.events << "1, 100001, End_track\n2, 0, Start_track\n2, 0, Note_on_c, 0, 1, 1\n"
                           << "2, 0, End_track\n0, 0, End_of_file\n";
        // csvmidi must be on the path; a nonzero exit stops the case before any read.
        ASSERT_EQ(TestSupport::run("csvmidi " + csv.string() + " " + mid.string()), 0);
        // trackNumberInFileAtURL counts the file's tracks, here the two written above.
        EXPECT_EQ(KRMusicSegment::trackNumberInFileAtURL(mid), 2u);
        auto segment = KRMusicSegment::segmentWithContentsOfURL(mid, 0);
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->notes()->notes(), c.notes);
        // Index 1, the second track, gives only its one note.
        EXPECT_EQ(KRMusicSegment::segmentWithContentsOfURL(mid, 1)->notes()->noteCount(), 1u);
    }
}

TEST(KRMusicSegment, MidicsvReadsTheNotesTempoAndTimeSignatureWritten)
{
    const fs::path path = TestSupport::home() / "out.mid";
    auto segment
        = segmentWith({ noteAt(0, 3840, 60), noteAt(1920, 960, 64, 80), noteAt(3840, 0, 67), noteAt(7680, 10, 72) });
    // The last argument asks for tempo 90 and a 3/4 signature, which the file must carry as
    // midicsv reports them.
    ASSERT_TRUE(segment->writeToURL(path, false, nullptr, { 90.0, 3, 4 }));
    std::string csv;
    ASSERT_EQ(TestSupport::run("midicsv " + path.string(), &csv), 0);
    // Tempo 666667 is 60,000,000 µs ÷ 90 = 666,666.67, rounded. The signature's 2 is the power of
    // two of the denominator 4. The division is 3840, the notes' own unit. Notes given no velocity
    // are written at 100, and the end of track falls on the last note-off at 7680 + 10.
    EXPECT_EQ(csv,
        "0, 0, Header, 0, 1, 3840\n"
        "1, 0, Start_track\n"
        "1, 0, Tempo, 666667\n"
        "1, 0, Time_signature, 3, 2, 24, 8\n"
        "1, 0, Note_on_c, 0, 60, 100\n"
        "1, 1920, Note_on_c, 0, 64, 80\n"
        "1, 2880, Note_off_c, 0, 64, 0\n"
        "1, 3840, Note_off_c, 0, 60, 0\n"
        "1, 3840, Note_on_c, 0, 67, 100\n"
        "1, 3840, Note_off_c, 0, 67, 0\n"
        "1, 7680, Note_on_c, 0, 72, 100\n"
        "1, 7690, Note_off_c, 0, 72, 0\n"
        "1, 7690, End_track\n"
        "0, 0, End_of_file\n");

    // A tempo that is no tempo, and a signature the event cannot hold, give 120 and 4/4.
    ASSERT_TRUE(KRMusicSegment().writeToURL(path, false, nullptr, { 0.0, 7, 6 }));
    ASSERT_EQ(TestSupport::run("midicsv " + path.string(), &csv), 0);
    // 120 BPM is 500000 µs a beat. 6 is no power of two, so 7/6 cannot be written and 4/4 is
    // written instead.
    EXPECT_NE(csv.find("Tempo, 500000\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("Time_signature, 4, 2, 24, 8\n"), std::string::npos) << csv;
}

TEST(KRMusicSegment, AFailedWriteKeepsThePreviousFile)
{
    const fs::path folder = TestSupport::home() / "session";
    fs::create_directories(folder);
    const fs::path path = folder / "kept.mid";
    // The file whose bytes every failed write below must leave as they are.
    ASSERT_TRUE(segmentWith({ noteAt(0, 3840, 60) })->writeToURL(path, false));
    const std::string before = fileHex(path);

    // The url names a folder: the rename fails and the temporary file goes.
    fs::create_directories(folder / "taken.mid");
    Error error;
    EXPECT_FALSE(segmentWith({ noteAt(0, 1, 62) })->writeToURL(folder / "taken.mid", false, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    // A path whose parent folder does not exist fails with ENOENT.
    EXPECT_FALSE(segmentWith({ noteAt(0, 1, 62) })->writeToURL(folder / "missing" / "x.mid", false, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(KRMusicSegment().writeToURL({}, false, &error));

    // Only kept.mid and the folder taken.mid should remain; a temporary file left by any failed
    // write would raise the count.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
    // The earlier file is unchanged byte for byte.
    EXPECT_EQ(fileHex(path), before);
}

TEST(KRMusicSegment, MissingFilesAndTracksGiveNothing)
{
    const fs::path path = TestSupport::home() / "one.mid";
    // A missing file reports zero tracks rather than an error.
    EXPECT_EQ(KRMusicSegment::trackNumberInFileAtURL(path), 0u);
    Error error;
    EXPECT_FALSE(KRMusicSegment::segmentWithContentsOfURL(path, 0, &error));
    EXPECT_EQ(error.code, ENOENT);

    // An empty segment writes a file with one track that holds no notes.
    ASSERT_TRUE(KRMusicSegment().writeToURL(path, false));
    EXPECT_EQ(KRMusicSegment::trackNumberInFileAtURL(path), 1u);
    auto empty = KRMusicSegment::segmentWithContentsOfURL(path, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->notes()->noteCount(), 0u);
    // Index 1 is past the single track. The file exists, so the error is 259 rather than ENOENT.
    EXPECT_FALSE(KRMusicSegment::segmentWithContentsOfURL(path, 1, &error));
    EXPECT_EQ(error.code, 259);
}

TEST(KRMusicSegment, CopyHasTheNotesAndTimingButNoFile)
{
    auto segment = segmentWith({ noteAt(0, 10, 60) });
    segment->setRange({ 2.0, 4.0 });
    segment->setPhase(0.5);
    segment->setFadeInInterval(0.1);
    segment->setFadeOutInterval(0.2);
    segment->setMuted(true);
    // The rect is not copied: the copy gets the default rect, not this one.
    segment->setRect({ 1, 2, 3, 4 });
    segment->setUrl(TestSupport::home() / "a.mid");
    EXPECT_EQ(segment->sourceFileURLs(), std::vector<fs::path> { segment->url() });

    // copy() returns the base segment type; the cast checks it is still a music segment.
    auto copy = std::dynamic_pointer_cast<KRMusicSegment>(segment->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->range(), segment->range());
    EXPECT_EQ(copy->phase(), 0.5);
    EXPECT_EQ(copy->fadeInInterval(), 0.1);
    EXPECT_EQ(copy->fadeOutInterval(), 0.2);
    EXPECT_TRUE(copy->muted());
    EXPECT_EQ(copy->rect(), KRSegmentRect {});
    // The copy belongs to no file: it has no url and lists no source files.
    EXPECT_TRUE(copy->url().empty());
    EXPECT_TRUE(copy->sourceFileURLs().empty());
    EXPECT_EQ(copy->notes()->notes(), segment->notes()->notes());
    // Clearing the copy's notes leaves the original's, so the two do not share a note container.
    copy->notes()->removeAllNotes();
    EXPECT_EQ(segment->notes()->noteCount(), 1u);
}

TEST(KRMusicSegment, ReplacingTheNotesTellsObservers)
{
    struct Counter : KRTrackSegmentObserver {
        int changes = 0;
        // Counts every change notice the segment sends.
        void segmentDidChange(const KRTrackSegment&) override { ++changes; }
    } counter;
    KRMusicSegment segment;
    EXPECT_EQ(segment.notes()->selecteNoteIndex(), -1);
    segment.addObserver(&counter);
    // Replacing the note container sends exactly one notice.
    segment.setNotes(std::make_shared<VNNoteContainer>());
    EXPECT_EQ(counter.changes, 1);
    segment.removeObserver(&counter);
}
