/*
 * Checks how the track factory builds stream formats, picks palette colours, makes empty tracks,
 * and turns audio files and folders into tracks stored as one mono file per channel. The audio
 * fixtures come from the sox command-line tool, run through TestSupport::run, so sox must be
 * installed. Imports are judged by the tracks returned, the errors collected and the files left in
 * the storage folder. The last test checks which storage folder a factory takes from a model, both
 * on and off the main thread.
 */
#include "KRTrackFactory.h"

#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "MainRunLoop.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A sine made by sox: `channels` channels, `seconds` long, written as `type`.
fs::path makeAudio(const fs::path& path, int channels, double seconds = 0.25, const char* type = "wav")
{
    // The path is wrapped in single quotes for the shell because the test file names contain
    // spaces. 2>&1 puts sox's complaints into output so they appear in the failure message.
    const std::string command = "sox -n -r 48000 -b 16 -c " + std::to_string(channels) + " -t " + type + " '"
        + path.string() + "' synth " + std::to_string(seconds) + " sine 440 2>&1";
    std::string output;
    EXPECT_EQ(TestSupport::run(command, &output), 0) << output;
    return path;
}

size_t fileCount(const fs::path& folder)
{
    // Counts only the entries directly inside the folder, not those in sub folders.
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(KRTrackFactory, StreamDescriptionTable)
{
    struct Case {
        int32_t format;
        uint32_t channels;
        uint32_t flags;
        uint32_t bits;
        uint32_t bytes;
    };
    // Each row gives the requested bits and channels, then the flags, bits per channel and bytes
    // per frame expected. Rows asking for 24 bits expect 4-byte, 32-bit frames. The values 0 and
    // -5 give the same results as 32. The 24-bit rows with 0 or 3 channels match the stereo row,
    // while 16 and 32 with 0 channels match their one-channel rows.
    const Case cases[] = {
        { 8, 1, 0x2C, 8, 1 },
        { 8, 2, 0x2C, 8, 1 },
        { 16, 1, 0x0C, 16, 2 },
        { 16, 2, 0x2C, 16, 2 },
        { 24, 1, 0xC0C, 32, 4 },
        { 24, 2, 0xC2C, 32, 4 },
        { 24, 0, 0xC2C, 32, 4 },
        { 24, 3, 0xC2C, 32, 4 },
        { 32, 1, 0x09, 32, 4 },
        { 32, 2, 0x29, 32, 4 },
        { 0, 1, 0x09, 32, 4 },
        { -5, 2, 0x29, 32, 4 },
        { 16, 0, 0x0C, 16, 2 },
        { 32, 0, 0x09, 32, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", channels " << c.channels);
        const StreamDescription d = KRTrackFactory::streamFormatForSampleRate(44100, c.format, c.channels);
        EXPECT_EQ(d.sampleRate, 44100.0);
        EXPECT_EQ(d.formatID, kAudioFormatLinearPCM);
        EXPECT_EQ(d.formatFlags, c.flags);
        EXPECT_EQ(d.bitsPerChannel, c.bits);
        EXPECT_EQ(d.bytesPerFrame, c.bytes);
        // Packets hold one frame each, so bytes per packet must equal bytes per frame.
        EXPECT_EQ(d.bytesPerPacket, c.bytes);
        EXPECT_EQ(d.framesPerPacket, 1u);
        EXPECT_EQ(d.channelsPerFrame, c.channels);
        EXPECT_EQ(d.reserved, 0u);
    }
    // The sample rate is passed through as given, whatever its value.
    EXPECT_EQ(KRTrackFactory::streamFormatForSampleRate(96000, 16, 1).sampleRate, 96000.0);
}

TEST(KRTrackFactory, PaletteColoursTakeRedFromTheLowestByte)
{
    // Entry 25 comes first, entry 92 is followed by entry 0.
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(0), KRTrackFactory::colorForPaletteEntry(0x97684F));
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(1), KRTrackFactory::colorForPaletteEntry(0x7093DB));
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(67), KRTrackFactory::colorForPaletteEntry(0xCDCDCD));
    // Entry 25 sits at index 0 and the cycle has 93 entries. So index 67 reaches entry 92, index
    // 68 wraps to entry 0, and index 68 + 93 lands on entry 0 again.
    const KRColor first = KRTrackFactory::colorForTrackIndex(68);
    // Each channel is a palette byte divided by 255, and the colour's alpha is 1.
    EXPECT_DOUBLE_EQ(first.red, 0x93 / 255.0);
    EXPECT_DOUBLE_EQ(first.green, 0xDB / 255.0);
    EXPECT_DOUBLE_EQ(first.blue, 0x70 / 255.0);
    EXPECT_EQ(first.alpha, 1.0);
    EXPECT_EQ(KRTrackFactory::colorForTrackIndex(68 + 93), first);
}

TEST(KRColor, MixingWeighsTheFirstColourByXAndIgnoresAlpha)
{
    const KRColor red { 1, 0, 0, 0.5 };
    const KRColor blue { 0, 0, 1, 0 };
    // With x = 0.25, red is 0.25 × 1 + 0.75 × 0 = 0.25 and blue is 0.25 × 0 + 0.75 × 1 = 0.75. The
    // inputs' alphas of 0.5 and 0 play no part in the result's alpha of 1.
    const KRColor mixed = KRColor::colorByMixing(red, blue, 0.25);
    EXPECT_DOUBLE_EQ(mixed.red, 0.25);
    EXPECT_DOUBLE_EQ(mixed.green, 0);
    EXPECT_DOUBLE_EQ(mixed.blue, 0.75);
    EXPECT_EQ(mixed.alpha, 1.0);
}

TEST(KRTrackFactory, NewTracksGetRoutingNamesMixingDefaultsAndTheNextColour)
{
    // The made-tracks counter is shared with every other test that makes tracks, so colours are
    // checked relative to its value here rather than from index 0.
    const uint32_t made = KRTrackFactory::madeTracksCount();
    const auto mono = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    const auto music = KRTrackFactory::trackOfType(KRTrackTypeMusic, 24, 48000);
    ASSERT_TRUE(mono && music);

    EXPECT_EQ(mono->format()->formatFlags, 0x0Cu);
    EXPECT_EQ(mono->format()->channelsPerFrame, 1u);
    EXPECT_EQ(mono->leftPan(), 0.0f);
    EXPECT_EQ(mono->rightPan(), 0.0f);
    EXPECT_EQ(music->format()->formatFlags, 0xC2Cu);
    EXPECT_EQ(music->format()->channelsPerFrame, 2u);
    EXPECT_EQ(music->format()->sampleRate, 48000.0);
    // The music track is stereo with its pans spread to -1 and 1, while the mono track keeps both
    // pans at 0.
    EXPECT_EQ(music->leftPan(), -1.0f);
    EXPECT_EQ(music->rightPan(), 1.0f);
    EXPECT_EQ(music->type(), KRTrackTypeMusic);
    for (const auto& track : { mono, music }) {
        EXPECT_EQ(track->volume(), 1.0f);
        EXPECT_EQ(track->titleTrack(), "");
        // Both names are 36 characters long, and the check below requires them to differ.
        EXPECT_EQ(track->name().size(), 36u);
        EXPECT_TRUE(track->segments().empty());
    }
    EXPECT_NE(mono->name(), music->name());
    // Each new track takes the colour at the counter's value, so two tracks made in a row get
    // consecutive palette indices.
    EXPECT_EQ(mono->color(), KRTrackFactory::colorForTrackIndex(made));
    EXPECT_EQ(music->color(), KRTrackFactory::colorForTrackIndex(made + 1));
}

TEST(KRTrackFactory, TheColourCounterCountsEveryTrackAcrossThreads)
{
    const uint32_t before = KRTrackFactory::madeTracksCount();
    std::vector<std::thread> threads;
    // Four threads making 50 tracks each must raise the counter by exactly 4 × 50 = 200, so no
    // concurrent increment may be lost.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(KRTrackFactory::madeTracksCount(), before + 200);
}

TEST(KRTrackFactory, ImportingAFolderKeepsOnlyWhatGivesATrack)
{
    const fs::path source = TestSupport::home() / "Stems";
    const fs::path storage = TestSupport::home() / "Session.vtpr";
    // The source mixes a sub folder, a text file, a hidden file, and files with and without
    // extensions, so only some of its entries yield tracks.
    fs::create_directories(source / "Sub Folder");
    fs::create_directories(storage);
    makeAudio(source / "Sub Folder" / "nested.wav", 1);
    std::ofstream(source / "notes.txt") << "not audio\n";
    makeAudio(source / ".hidden.wav", 1);
    makeAudio(source / "a drums.wav", 2);
    makeAudio(source / "b bass.aiff", 1, 0.5, "aiff");
    makeAudio(source / "c keys", 2); // no extension: the folder import does not look at it

    std::vector<Error> failures;
    const auto tracks
        = KRTrackFactory::factoryWithStorageURL(storage).tracksWithContentsOfURLOfFolder(source, 16, 44100, &failures);
    // Three tracks of 2, 1 and 2 channels give 2 + 1 + 2 = 5 mono files, which is what the storage
    // count below expects.
    ASSERT_EQ(tracks.size(), 3u);
    // The file that gave nothing is named, with why.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].description.find("\"notes.txt\" in \"Stems\""), std::string::npos) << failures[0].description;
    EXPECT_EQ(tracks[0]->type(), KRTrackTypeStereo);
    EXPECT_EQ(tracks[1]->type(), KRTrackTypeMono);
    EXPECT_EQ(tracks[2]->type(), KRTrackTypeStereo);
    ASSERT_EQ(tracks[1]->segments().size(), 1u);
    // The aiff was made 0.5 s long, so its single segment must keep that length to within a
    // millisecond.
    EXPECT_NEAR(tracks[1]->segments()[0]->range().duration, 0.5, 1e-3);
    // One mono file per channel, all in the storage folder.
    EXPECT_EQ(fileCount(storage), 5u);

    // An empty or missing folder gives no tracks and no crash; a missing one says so.
    failures.clear();
    // The folder asked for does not exist, so nothing is listed and exactly one error names it.
    EXPECT_TRUE(KRTrackFactory(storage)
                    .tracksWithContentsOfURLOfFolder(source / "Sub Folder" / "none", 16, 44100, &failures)
                    .empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].description.find("\"none\" cannot be read"), std::string::npos) << failures[0].description;
}

TEST(KRTrackFactory, ExtensionsChooseWhatIsImported)
{
    const fs::path storage = TestSupport::home() / "Storage";
    fs::create_directories(storage);
    // The storage folder starts empty, so the final count shows exactly what each import left
    // behind.
    const KRTrackFactory factory(storage);

    // The file is a sox WAV under an upper-case .MP3 name. The name's extension admits it, and the
    // decoder reads the content as it is.
    const fs::path song = makeAudio(TestSupport::home() / "song.MP3", 1); // any content FFmpeg reads
    const auto imported = factory.tracksWithContentsOfURL(song, 16, 44100);
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->size(), 1u);
    EXPECT_EQ((*imported)[0]->type(), KRTrackTypeMono);

    // A MIDI file is not read at all: it need not even exist.
    const auto midi = factory.tracksWithContentsOfURL(TestSupport::home() / "missing.MID", 16, 44100);
    // A MIDI path gives an engaged but empty result, unlike the failures below, which give no
    // result at all.
    ASSERT_TRUE(midi);
    EXPECT_TRUE(midi->empty());

    const fs::path text = makeAudio(TestSupport::home() / "take.txt", 1);
    // The content is valid audio, so the refusal comes from the .txt extension alone.
    EXPECT_FALSE(factory.tracksWithContentsOfURL(text, 16, 44100)) << "not an extension of the import list";
    std::ofstream(TestSupport::home() / "broken.wav") << "RIFF and nothing else";
    EXPECT_FALSE(factory.tracksWithContentsOfURL(TestSupport::home() / "broken.wav", 16, 44100));
    // Only the mono song left a file; the refused file and the broken file added none.
    EXPECT_EQ(fileCount(storage), 1u) << "a failed import leaves no files";
}

TEST(KRTrackFactory, ASixChannelFileBecomesAStereoTrack)
{
    // Six channels of sine at 48 kHz are made here, and the import below asks for 32 bits.
    const fs::path source = makeAudio(TestSupport::home() / "surround.wav", 6);
    Error error;
    const auto track = KRTrackFactory().soundTrackWithContentsOfURL(source, 32, 48000, &error);
    ASSERT_TRUE(track) << error.description;
    EXPECT_EQ(track->type(), KRTrackTypeStereo);
    // 0x29 is the flag value of the 32-bit stereo row in the format table, so the track takes that
    // format.
    EXPECT_EQ(track->format()->formatFlags, 0x29u);
    ASSERT_EQ(track->segments().size(), 1u);
    const auto segment = std::dynamic_pointer_cast<KRAudioSegment>(track->segments()[0]);
    ASSERT_TRUE(segment);
    // The segment keeps two channels, not the source's six.
    EXPECT_EQ(segment->channelCount(), 2u);
}

TEST(KRTrackFactory, AModelsFactoryStoresIntoItsCurrentSessionFolder)
{
    MainRunLoop& loop = MainRunLoop::main();
    // The main run loop is shared, so it is reset before and after this test to keep queued work
    // from crossing between tests.
    loop.resetForTesting();
    KRModel model("");
    // With no current session, the model's factory has no storage path.
    EXPECT_FALSE(KRTrackFactory::factory(model).storagePath()) << "no session: the temporary folder";

    const fs::path folder = TestSupport::home() / "Current.vtpr";
    fs::create_directories(folder);
    auto session = std::make_shared<KRSoundSession>(44100, 16, "");
    session->setUrl(folder);
    model.setCurrentSession(session);
    EXPECT_EQ(KRTrackFactory::factory(model).storagePath(), folder);

    // An import queue takes the folder read where the import began, and never waits
    // for the main thread: here the main thread waits for it without running its loop.
    std::optional<fs::path> fromBackground, askedInBackground = folder;
    std::atomic<bool> done = false;
    std::thread worker(
        [&, factory = KRTrackFactory::factoryWithStorageURL(*KRTrackFactory::factory(model).storagePath())] {
            fromBackground = factory.storagePath();
            askedInBackground = KRTrackFactory::factory(model).storagePath();
            done = true;
        });
    // Polls for up to 6000 × 10 ms = 60 s without running the main loop, so a worker that waited
    // on the main thread would never set done.
    for (int i = 0; i < 6000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
        ADD_FAILURE() << "the worker waits for the main thread that waits for it";
        std::fflush(nullptr);
        // A std::thread destroyed while still joinable calls std::terminate, and joining a stuck
        // worker would hang. So the test flushes its output and exits the process at once.
        std::_Exit(1); // the worker cannot be joined
    }
    worker.join();
    EXPECT_EQ(fromBackground, folder);
    // Asked from the worker thread, the model's factory gives no path.
    EXPECT_EQ(askedInBackground, std::nullopt) << "off the main thread: the temporary folder";

    // Drops the session and clears the loop so that later tests start without them.
    model.setCurrentSession(nullptr);
    loop.resetForTesting();
}
