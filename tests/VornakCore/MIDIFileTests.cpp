/*
 * Tests the MIDI byte helpers, track encoding and parsing, header division handling, reading and
 * writing whole files, the event printers and the errors reported when reads and writes fail.
 * Inputs are written as hex text. The hex helper turns that text into bytes, and hexOf turns bytes
 * back into the same form, so results compare as strings. smf and mtrk wrap event text in header
 * and track chunks. Read tests write real files under TestSupport::home() with writeBytes and load
 * them through MIDI::File.
 */
#include "AtomicFile.h"
#include "FileSizeLimit.h"
#include "MIDIChannelControllerEvent.h"
#include "MIDIFile.h"
#include "MIDIMetaGenericEvent.h"
#include "MIDIMetaNumberEvent.h"
#include "MIDIMetaTextEvent.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using MIDI::Bytes;

namespace {

// Converts each whitespace-separated token from base 16, so "00 90 3C" gives three bytes and empty
// text gives none; a token that is not hex makes std::stoul throw.
Bytes hex(const std::string& text)
{
    Bytes bytes;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair)
        bytes.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
    return bytes;
}

std::string hexOf(const Bytes& bytes)
{
    std::string text;
    char buffer[4];
    for (uint8_t byte : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", byte);
        text += buffer;
    }
    // Drops the trailing space so the text matches what hex() accepts; empty input stays an empty
    // string.
    if (!text.empty())
        text.pop_back();
    return text;
}

// Status nibble 0x9 is note-on; the default velocity 0x64 is the 100 that midicsv and the printer
// report.
std::unique_ptr<MIDI::ChannelEvent> noteOn(uint64_t delta, int channel, int note, int velocity = 0x64)
{
    return std::make_unique<MIDI::ChannelEvent>(delta, 0x9, channel, note, velocity);
}

std::string serialized(const MIDI::Track& track)
{
    Bytes out;
    // A failed serialize is recorded as a test failure but still returns whatever bytes were
    // appended, so the comparison that follows shows them.
    EXPECT_TRUE(track.serialize(out));
    return hexOf(out);
}

fs::path writeBytes(const std::string& name, const Bytes& bytes)
{
    const fs::path path = TestSupport::home() / name;
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // its path is returned; an existing file of that name is overwritten.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// A whole file: header with the given track count and division, then the chunks.
Bytes smf(int tracks, int division, const std::vector<std::string>& chunks, int format = 0)
{
    // Header tag and its length of 6, then three big-endian 16-bit fields; chunks are appended as
    // given, so the announced track count need not match them.
    Bytes out = hex("4D 54 68 64 00 00 00 06");
    MIDI::appendUInt16(out, uint16_t(format));
    MIDI::appendUInt16(out, uint16_t(tracks));
    MIDI::appendUInt16(out, uint16_t(division));
    for (const auto& chunk : chunks)
        MIDI::appendBytes(out, hex(chunk));
    return out;
}

// An "MTrk" chunk around the given events, with its true length.
std::string mtrk(const std::string& events)
{
    Bytes out = hex("4D 54 72 6B");
    // Length is the event byte count in 4 big-endian bytes: "00 90 3C 64" gets 00 00 00 04.
    MIDI::appendUInt32(out, uint32_t(hex(events).size()));
    MIDI::appendBytes(out, hex(events));
    return hexOf(out);
}

} // namespace

TEST(MIDIBytes, VariableLengthQuantitiesUseOneToFourBytes)
{
    // Seven bits per byte, with the high bit set on all but the last: 0x80 becomes 81 00, and
    // 0x0FFFFFFF is the largest value that fits in four bytes.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        { 0, "00" },
        { 0x7F, "7F" },
        { 0x80, "81 00" },
        { 0x3FFF, "FF 7F" },
        { 0x4000, "81 80 00" },
        { 0x1FFFFF, "FF FF 7F" },
        { 0x200000, "81 80 80 00" },
        { 0x0FFFFFFF, "FF FF FF 7F" },
    };
    for (const auto& [value, expected] : cases) {
        Bytes out;
        ASSERT_TRUE(MIDI::appendVariableLength(out, value));
        EXPECT_EQ(hexOf(out), expected) << value;
        size_t position = 0;
        // Starting at 1 means a read that leaves the value untouched cannot pass the 0 case.
        uint64_t back = 1;
        ASSERT_TRUE(MIDI::readVariableLength(out.data(), out.size(), position, back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(position, out.size());
    }
    Bytes out;
    // One past the four-byte maximum is refused and appends nothing.
    EXPECT_FALSE(MIDI::appendVariableLength(out, 0x10000000));
    EXPECT_TRUE(out.empty());

    // Both bytes carry the continuation bit, so the quantity runs off the end.
    const Bytes truncated = hex("81 80");
    size_t position = 0;
    uint64_t value;
    EXPECT_FALSE(MIDI::readVariableLength(truncated.data(), truncated.size(), position, value));
}

TEST(MIDITrack, WritesRunningStatusOnlyAfterTheSameChannelStatus)
{
    MIDI::Track track;
    track.addEvent(noteOn(0, 0, 0x3C));
    track.addEvent(noteOn(0, 0, 0x40));
    track.addEvent(noteOn(0, 0, 0x43));
    track.addEvent(noteOn(0, 1, 0x3C));
    track.addEvent(std::make_unique<MIDI::ChannelEvent>(0x60, 0x8, 1, 0x3C, 0));
    // Trace: the first note-on writes 90 and the next two omit it. Channel 1 changes the status to
    // 91. The note-off at delta 0x60 has status 81, which differs from 91, so it is written in
    // full.
    EXPECT_EQ(serialized(track), "00 90 3C 64 00 40 64 00 43 64 00 91 3C 64 60 81 3C 00");
}

TEST(MIDITrack, MetaEventBreaksTheRun)
{
    MIDI::Track track;
    track.addEvent(noteOn(0, 0, 0x3C));
    const uint8_t name[] = { 'P', 'n' };
    track.addEvent(std::make_unique<MIDI::MetaTextEvent>(0, MIDI::kMetaTrackName, name, 2));
    // After the meta event this note-on must write 90 again; its delta 0x81 encodes as 81 01,
    // which is 1×128 + 1.
    track.addEvent(noteOn(0x81, 0, 0x3E));
    track.addEvent(std::make_unique<MIDI::MetaGenericEvent>(0, MIDI::kMetaEndOfTrack, nullptr, 0));
    EXPECT_EQ(serialized(track), "00 90 3C 64 00 FF 03 02 50 6E 81 01 90 3E 64 00 FF 2F 00");
}

TEST(MIDITrack, ProgramChangeAndChannelPressureCarryOneDataByte)
{
    MIDI::Track track;
    track.addEvent(std::make_unique<MIDI::ChannelEvent>(0, 0xC, 2, 5, 99));
    track.addEvent(std::make_unique<MIDI::ChannelEvent>(0, 0xD, 2, 7, 99));
    track.addEvent(std::make_unique<MIDI::ChannelControllerEvent>(0, 2, 7, 100));
    // Program change and channel pressure write only param1, so the 99 given as param2 never
    // appears; the controller writes 07 and 100 (0x64).
    EXPECT_EQ(serialized(track), "00 C2 05 00 D2 07 00 B2 07 64");

    // Read back: each event starts where the one-byte events end.
    const Bytes bytes = hex("00 C2 05 00 D2 07 00 B2 07 64 05 0A 20");
    auto parsed = MIDI::Track::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->eventCount(), 4u);
    auto* program = dynamic_cast<MIDI::ChannelEvent*>(parsed->event(0));
    EXPECT_EQ(program->type(), 0xC);
    EXPECT_EQ(program->param1(), 5);
    EXPECT_EQ(program->param2(), 0);
    auto* controller = dynamic_cast<MIDI::ChannelControllerEvent*>(parsed->event(3));
    ASSERT_TRUE(controller) << "running status keeps control changes as controller events";
    EXPECT_EQ(controller->delta(), 5u);
    EXPECT_EQ(controller->controller(), 10);
    EXPECT_EQ(controller->value(), 0x20);
}

TEST(MIDITrack, RefusesValuesThatDoNotFitTheirFields)
{
    // Each event breaks one rule: a delta past the four-byte limit, channel 16 outside 0–15, note
    // 128 outside seven bits, and type 0x3, whose status byte would lack its high bit.
    for (auto event : std::initializer_list<MIDI::Event*> { new MIDI::ChannelEvent(0x10000000, 0x9, 0, 60, 100),
             new MIDI::ChannelEvent(0, 0x9, 16, 60, 100), new MIDI::ChannelEvent(0, 0x9, 0, 128, 100),
             new MIDI::ChannelEvent(0, 0x3, 0, 60, 100) }) {
        MIDI::Track track;
        // The track takes ownership of the raw pointer, so each event is freed with its track.
        track.addEvent(std::unique_ptr<MIDI::Event>(event));
        Bytes out;
        EXPECT_FALSE(track.serialize(out));
    }
}

TEST(MIDITrack, ReadsEventsWithRunningStatusSysexAndMetaClasses)
{
    // note-on, running-status note-on, sysex (delta 0x10, skipped), meta text after
    // the sysex (delta 5 + 0x10), running status surviving meta and sysex, tempo in
    // the earlier one-byte form, a generic meta, a 0xF2 system message.
    const Bytes bytes = hex("00 90 3C 64 10 3E 50 10 F0 03 7E 7F F7 05 FF 01 02 68 69 00 40 30 "
                            "00 FF 51 01 78 00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08 00 F2 01 02");
    auto track = MIDI::Track::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(track);
    // Eight events, because the sysex is dropped rather than kept.
    ASSERT_EQ(track->eventCount(), 8u);
    auto* second = dynamic_cast<MIDI::ChannelEvent*>(track->event(1));
    EXPECT_EQ(second->delta(), 0x10u);
    EXPECT_EQ(second->param1(), 0x3E);
    auto* text = dynamic_cast<MIDI::MetaTextEvent*>(track->event(2));
    ASSERT_TRUE(text);
    // The skipped sysex's delta 0x10 is added to the text event's own 5, giving 0x15.
    EXPECT_EQ(text->delta(), 0x15u);
    EXPECT_EQ(text->text(), "hi");
    auto* afterMeta = dynamic_cast<MIDI::ChannelEvent*>(track->event(3));
    EXPECT_EQ(afterMeta->type(), 0x9);
    EXPECT_EQ(afterMeta->param1(), 0x40);
    auto* oldTempo = dynamic_cast<MIDI::MetaNumberEvent*>(track->event(4));
    ASSERT_TRUE(oldTempo);
    // The one-byte tempo 0x78 reads as 120 and keeps its stored length of 1.
    EXPECT_EQ(oldTempo->value(), 120u);
    EXPECT_EQ(oldTempo->length(), 1u);
    auto* tempo = dynamic_cast<MIDI::MetaNumberEvent*>(track->event(5));
    // 07 A1 20 reads as 500000.
    EXPECT_EQ(tempo->value(), 500000u);
    auto* signature = dynamic_cast<MIDI::MetaGenericEvent*>(track->event(6));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->length(), 4);
    EXPECT_EQ(signature->byteAt(1), 2);
    EXPECT_EQ(signature->byteAt(4), 0) << "bytes past the end read as 0";
    auto* system = dynamic_cast<MIDI::ChannelEvent*>(track->event(7));
    // An F2 status splits like a channel status: the type is the high nibble and the channel is
    // the low one.
    EXPECT_EQ(system->type(), 0xF);
    EXPECT_EQ(system->channel(), 2);

    // Written back: the sysex is gone, the one-byte tempo stays one byte.
    Bytes out;
    ASSERT_TRUE(track->serialize(out));
    // The note-on after the text meta is written with an explicit 90, because a meta event ends
    // the run on output.
    EXPECT_EQ(hexOf(out),
        "00 90 3C 64 10 3E 50 15 FF 01 02 68 69 00 90 40 30 00 FF 51 01 78 00 FF 51 03 07 A1 20 "
        "00 FF 58 04 04 02 18 08 00 F2 01 02");
}

TEST(MIDIHeader, TimeCodeDivisionHasNoTicksPerQuarter)
{
    MIDI::Header header;
    header.setDivision(480);
    EXPECT_EQ(header.ticksPerQuarterNote(), 480);
    // A division with its high bit set is a time-code division, so ticks per quarter note read 0;
    // 0xE728 has that bit too.
    header.setDivision(0x8000);
    EXPECT_EQ(header.ticksPerQuarterNote(), 0);
    header.setDivision(0xE728);
    EXPECT_EQ(header.ticksPerQuarterNote(), 0);
}

TEST(MIDIFile, WritesHeaderAndTracksAndReadsThemBack)
{
    const fs::path path = TestSupport::home() / "two.mid";
    MIDI::File file(path);
    file.header()->setDivision(96);
    file.addTrack(std::make_unique<MIDI::Track>());
    auto track = std::make_unique<MIDI::Track>();
    track->addEvent(noteOn(0, 3, 0x3C));
    file.addTrack(std::move(track));
    EXPECT_EQ(file.header()->numberOfTracks(), 2);
    ASSERT_TRUE(file.write());

    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The empty track becomes a zero-length track chunk with no end-of-track event added; the
    // other track holds 4 bytes, with status 93 for channel 3.
    EXPECT_EQ(hexOf(bytes),
        "4D 54 68 64 00 00 00 06 00 00 00 02 00 60 4D 54 72 6B 00 00 00 00 "
        "4D 54 72 6B 00 00 00 04 00 93 3C 64");

    MIDI::File back(path);
    ASSERT_TRUE(back.read());
    EXPECT_EQ(back.header()->division(), 96);
    ASSERT_EQ(back.trackCount(), 2u);
    EXPECT_EQ(back.track(0)->eventCount(), 0u);
    EXPECT_EQ(back.track(1)->eventCount(), 1u);
}

TEST(MIDIFile, SkipsUnknownChunksAndToleratesLongerHeaders)
{
    // The header announces 8 bytes: format 1, two tracks and division 0x01E0 = 480, then two extra
    // bytes the reader must skip.
    Bytes file = hex("4D 54 68 64 00 00 00 08 00 01 00 02 01 E0 AA BB");
    MIDI::appendBytes(file, hex(mtrk("00 90 3C 64")));
    // A chunk with an unrecognized tag and a 3-byte body sits between the tracks and is passed
    // over.
    MIDI::appendBytes(file, hex("58 59 5A 57 00 00 00 03 01 02 03"));
    MIDI::appendBytes(file, hex(mtrk("00 91 3E 64 00 FF 2F 00")));
    MIDI::File midi(writeBytes("unknown.mid", file));
    ASSERT_TRUE(midi.read());
    EXPECT_EQ(midi.header()->format(), 1);
    EXPECT_EQ(midi.header()->ticksPerQuarterNote(), 480);
    ASSERT_EQ(midi.trackCount(), 2u);
    EXPECT_EQ(midi.track(1)->eventCount(), 2u);
}

TEST(MIDIFile, RefusesMalformedFilesWhole)
{
    const std::string track = mtrk("00 90 3C 64");
    // Each case goes wrong at one point: a tag, a length, an event cut short, a missing status, or
    // a chunk sequence that disagrees with the header (three tracks announced but two present,
    // none present, or a second header).
    const std::vector<std::pair<const char*, Bytes>> cases = {
        { "empty file", {} },
        { "tag cut short", hex("4D 54 68") },
        { "track chunk first", hex(track) },
        { "4-byte header", hex("4D 54 68 64 00 00 00 04 00 00 00 01") },
        { "header longer than the file", hex("4D 54 68 64 00 00 00 06 00 00 00") },
        { "chunk longer than the file", smf(1, 96, { "4D 54 72 6B 00 00 00 10 00 90 3C 64" }) },
        { "chunk length near 4 GiB", smf(1, 96, { "4D 54 72 6B FF FF FF F0 00 90 3C 64" }) },
        { "truncated delta", smf(1, 96, { mtrk("00 90 3C 64 81 80") }) },
        { "delta without event", smf(1, 96, { mtrk("00 90 3C 64 00") }) },
        { "note-on past its chunk", smf(1, 96, { mtrk("00 90 3C") }) },
        { "meta length past its chunk", smf(1, 96, { mtrk("00 FF 03 08 41 42") }) },
        { "meta length quantity cut short", smf(1, 96, { mtrk("00 FF 03 88") }) },
        { "meta type missing", smf(1, 96, { mtrk("00 FF") }) },
        { "sysex past its chunk", smf(1, 96, { mtrk("00 F0 05 01 02") }) },
        { "running status with no status", smf(1, 96, { mtrk("00 3C 64") }) },
        { "status byte where data is due", smf(1, 96, { mtrk("00 90 3C 90 3C 64") }) },
        { "fewer tracks than announced", smf(3, 96, { track, track }) },
        { "only unknown chunks after the header", smf(1, 96, { "58 59 5A 57 00 00 00 01 00" }) },
        { "second header among the tracks", smf(2, 96, { track, "4D 54 68 64 00 00 00 06 00 00 00 01 00 60" }) },
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        MIDI::File file(writeBytes("bad.mid", bytes));
        Error error;
        EXPECT_FALSE(file.read(&error));
        // Every refusal reports the corrupt-file code in the Cocoa domain and quotes the file
        // name.
        EXPECT_EQ(error.domain, kCocoaErrorDomain);
        EXPECT_EQ(error.code, MIDI::kFileReadCorruptFileError);
        EXPECT_NE(error.description.find("\"bad.mid\""), std::string::npos) << error.description;
        // Nothing read before the fault survives: a refused file has no tracks and a header track
        // count of zero.
        EXPECT_EQ(file.trackCount(), 0u);
        EXPECT_EQ(file.header()->numberOfTracks(), 0);
    }
}

TEST(MIDIFile, ReportsFilesThatCannotBeOpenedOrWritten)
{
    MIDI::File missing(TestSupport::home() / "missing.mid");
    Error error;
    EXPECT_FALSE(missing.read(&error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);

    // A write that runs out of room fails and leaves the song it was replacing whole.
    MIDI::File song(TestSupport::home() / "song.mid");
    song.addTrack(std::make_unique<MIDI::Track>());
    ASSERT_TRUE(song.write());
    std::string before, after;
    ASSERT_TRUE(readWholeFile(song.path(), before));
    auto longer = std::make_unique<MIDI::Track>();
    // One hundred note-ons at delta 10 take 4 bytes for the first and 3 for each running-status
    // rest, 301 bytes, far past the 10-byte allowance.
    for (int i = 0; i < 100; ++i)
        longer->addEvent(noteOn(10, 0, 60));
    song.addTrack(std::move(longer));
    {
        // Caps file growth for this block only, so the write fails with EFBIG; the cap is lifted
        // before the file is read back.
        FileSizeLimit limit(before.size() + 10);
        EXPECT_FALSE(song.write(&error));
    }
    EXPECT_EQ(error.code, EFBIG);
    ASSERT_TRUE(readWholeFile(song.path(), after));
    // The failed write leaves the previous contents byte for byte.
    EXPECT_EQ(after, before);

    MIDI::File nowhere(TestSupport::home() / "no-such-folder" / "x.mid");
    EXPECT_FALSE(nowhere.write(&error));
    EXPECT_EQ(error.code, ENOENT);

    MIDI::File tooLong(TestSupport::home() / "long.mid");
    auto track = std::make_unique<MIDI::Track>();
    track->addEvent(noteOn(0x10000000, 0, 60));
    tooLong.addTrack(std::move(track));
    // The delta cannot be encoded, so no bytes are made, the write fails with the library's own
    // code and no file appears.
    EXPECT_FALSE(tooLong.write(&error));
    EXPECT_EQ(error.code, MIDI::kFileWriteUnknownError);
    EXPECT_FALSE(fs::exists(tooLong.path())) << "nothing is written when the bytes cannot be made";
}

TEST(MIDIFile, MidicsvReadsWhatTheWriterMakes)
{
    const fs::path path = TestSupport::home() / "tools.mid";
    MIDI::File file(path);
    file.header()->setDivision(480);
    auto track = std::make_unique<MIDI::Track>();
    track->addEvent(std::make_unique<MIDI::ChannelEvent>(0, 0xC, 0, 5, 0));
    track->addEvent(noteOn(0, 0, 60));
    track->addEvent(noteOn(240, 0, 64));
    const uint8_t tempo[] = { 0x07, 0xA1, 0x20 };
    track->addEvent(std::make_unique<MIDI::MetaNumberEvent>(0, MIDI::kMetaTempo, tempo, 3));
    track->addEvent(noteOn(0x0FFFFFFF, 0, 60, 0));
    track->addEvent(std::make_unique<MIDI::MetaGenericEvent>(0, MIDI::kMetaEndOfTrack, nullptr, 0));
    file.addTrack(std::move(track));
    ASSERT_TRUE(file.write());

    std::string csv;
    // Runs the external midicsv tool on the written file and requires a zero exit status.
    ASSERT_EQ(TestSupport::run("midicsv " + path.string(), &csv), 0);
    // midicsv prints absolute times. The second note and the tempo both fall at 0 + 240 = 240. The
    // last note and the end of track fall at 240 + 0x0FFFFFFF (268435455) = 268435695. A
    // velocity-0 note-on stays Note_on_c.
    EXPECT_EQ(csv,
        "0, 0, Header, 0, 1, 480\n"
        "1, 0, Start_track\n"
        "1, 0, Program_c, 0, 5\n"
        "1, 0, Note_on_c, 0, 60, 100\n"
        "1, 240, Note_on_c, 0, 64, 100\n"
        "1, 240, Tempo, 500000\n"
        "1, 268435695, Note_on_c, 0, 60, 0\n"
        "1, 268435695, End_track\n"
        "0, 0, End_of_file\n");
}

TEST(MIDIEvent, PrintersDescribeEvents)
{
    auto printed = [](const MIDI::Event& event) {
        std::ostringstream out;
        event.print(out);
        return out.str();
    };
    // A plain type-0xB ChannelEvent prints channel, controller and value in hex, while a
    // ChannelControllerEvent prints the controller's name, or its number in hex when it has no
    // name.
    EXPECT_EQ(printed(MIDI::ChannelEvent(0, 0x9, 0, 60, 100)), "\tStart Note 60\n\t\tVelocity: 100\n");
    EXPECT_EQ(printed(MIDI::ChannelEvent(0, 0xA, 0, 60, 7)), "\tNote Aftertouch60\n\t\tValue: 7\n");
    EXPECT_EQ(printed(MIDI::ChannelEvent(0, 0xB, 3, 0x1A, 0x7F)),
        "\tController Event\n\t\tChannel: 3\n\t\tType: 0x1a\n\t\tValue: 0x7f\n");
    EXPECT_EQ(printed(MIDI::ChannelControllerEvent(0, 0, 7, 90)), "\tMain Volume\n\t\tValue: 90\n");
    EXPECT_EQ(
        printed(MIDI::ChannelControllerEvent(0, 0, 0x4A, 90)), "\tUnknown Controller Event 0x4a\n\t\tValue: 90\n");
    const uint8_t signature[] = { 6, 3, 24, 8 };
    EXPECT_EQ(printed(MIDI::MetaGenericEvent(0, MIDI::kMetaTimeSignature, signature, 4)),
        "\tTime Signature\n\t\tNumerator: 6\n\t\tDenominator: 3\n\t\tMetronome: 24\n\t\t32nds: 8\n");
    // A meta type with no printer of its own lists each payload byte in hex.
    EXPECT_EQ(printed(MIDI::MetaGenericEvent(0, 0x7F, signature, 2)), "\tGeneric Meta Event 0x7f\n\t\t0x6\n\t\t0x3\n");
    const uint8_t text[] = { 'A', 'b' };
    EXPECT_EQ(printed(MIDI::MetaTextEvent(0, MIDI::kMetaMarker, text, 2)), "\tMaker: Ab\n");
    EXPECT_EQ(printed(MIDI::MetaTextEvent(0, MIDI::kMetaText, text, 2)), "\tText\n\t\tAb");
    const uint8_t tempo[] = { 0x07, 0xA1, 0x20 };
    EXPECT_EQ(printed(MIDI::MetaNumberEvent(0, MIDI::kMetaTempo, tempo, 3)),
        "\tSet Tempo\n\t\tMicroseconds/Quarter-note: 500000\n");
}

TEST(MIDIFile, SurvivesEveryTruncationAndByteChangeOfAValidFile)
{
    // A format-1 file with two tracks and an unknown chunk between them, covering meta, note,
    // running status, program change, sysex, tempo and end of track.
    const Bytes valid = smf(2, 96,
        { mtrk("00 FF 03 02 41 42 00 90 3C 64 81 00 3C 00 00 C1 05 00 F0 02 01 F7 00 FF 51 03 07 "
               "A1 20 00 FF 2F 00"),
            "58 59 5A 57 00 00 00 02 01 02", mtrk("00 B2 07 40 00 92 40 64 60 82 40 00") },
        1);
    // Under the sanitizers: any cut or changed byte reads or is refused, never over-reads.
    for (size_t cut = 0; cut < valid.size(); ++cut) {
        // Every proper prefix, from the empty file to one byte short, must be refused.
        MIDI::File file(writeBytes("cut.mid", Bytes(valid.begin(), valid.begin() + long(cut))));
        EXPECT_FALSE(file.read()) << cut;
    }
    for (size_t at = 0; at < valid.size(); ++at) {
        // Each byte in turn is replaced with data, status, sysex and meta values; a file that
        // still reads must hold as many tracks as its header announces.
        for (uint8_t value : { 0x00, 0x7F, 0x80, 0xF0, 0xFF }) {
            Bytes changed = valid;
            changed[at] = value;
            MIDI::File file(writeBytes("changed.mid", changed));
            if (file.read()) {
                EXPECT_EQ(size_t(file.header()->numberOfTracks()), file.trackCount());
            }
        }
    }
}
