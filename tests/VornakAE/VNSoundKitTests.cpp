/*
 * Tests VNSoundKit by writing kits of ramp WAVs and JSON descriptors, opening them with a stereo
 * float output format at a chosen rate, and then inspecting both the on-disk cache and note
 * lookups. The cache is a folder under cacheRoot named from the kit identifier and holding
 * channel-N.pcm files of concatenated float frames, a slices.bin index and a format.json marker.
 * Lookups go through getAudioBufferList, which returns a slice's two channel pointers, frame
 * count, gain and pitch for a note. The tests cover the exact index bytes, mapping rules, cache
 * reuse and rebuild, confinement of file names and identifiers, open failures, and the bundled
 * kits.
 */
#include "VNSoundKit.h"

#include "EngineTestSupport.h"
#include "Sandbox.h"
#include "SoundKitFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace SoundKitTest;

namespace {

std::string readBytes(const fs::path& path)
{
    // A missing file yields an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds one 24-byte index record: offset, length and slice key, each as 8 little-endian bytes.
// Offset and length count frames in the concatenated channel files.
std::string record(int64_t offset, int64_t length, uint64_t key)
{
    std::string bytes(24, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = char(uint64_t(offset) >> (8 * i));
        bytes[8 + i] = char(uint64_t(length) >> (8 * i));
        bytes[16 + i] = char(key >> (8 * i));
    }
    return bytes;
}

// The output format is set before open because the cache depends on the rate. Returning nullptr on
// failure lets tests assert on the pointer.
std::unique_ptr<VNSoundKit> openKit(const fs::path& folder, double rate = 48000)
{
    auto kit = std::make_unique<VNSoundKit>(folder);
    kit->setOutputStreamFormat(EngineTest::floatFormat(rate, 2));
    if (!kit->open())
        return nullptr;
    return kit;
}

struct Played {
    bool found = false;
    uint32_t frames = 0;
    uint8_t gain = 0;
    int32_t pitch = 0;
    const float* left = nullptr;
    const float* right = nullptr;
};

Played play(const VNSoundKit& kit, uint8_t note)
{
    AudioBufferList list;
    Played p;
    // A float is 4 bytes, so the first buffer's byte size must equal frames × 4.
    p.found = kit.getAudioBufferList(&list, &p.frames, &p.gain, &p.pitch, note);
    if (p.found) {
        EXPECT_EQ(list.numberBuffers, 2u);
        EXPECT_EQ(list.buffers[0].dataByteSize, p.frames * 4);
        p.left = static_cast<const float*>(list.buffers[0].data);
        p.right = static_cast<const float*>(list.buffers[1].data);
    }
    return p;
}

fs::path kitsFolder() { return TestSupport::home() / "kits"; }

// The cache folder of the one kit opened so far with that identifier; empty when there
// is none or more than one.
fs::path cacheOf(const std::string& identifier)
{
    fs::path found;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(VNSoundKit::cacheRoot()))
        if (entry.path().filename().string().starts_with(identifier + "-")) {
            found = entry.path();
            ++count;
        }
    return count == 1 ? found : fs::path();
}

// Two loops: 1000 mono frames with slices {0,400} and {400,-1}; 500 stereo frames
// with {100,50}.
void writeTwoLoopKit(const fs::path& folder, const std::string& identifier)
{
    fs::create_directories(folder);
    writeRampWav(folder / "one.wav", 0, 1, 1000);
    writeRampWav(folder / "two.wav", 1, 2, 500);
    writeDescriptor(folder,
        kit(identifier,
            { loop("one.wav", { slice("a", 0, 400), slice("b", 400, -1) }), loop("two.wav", { slice("c", 100, 50) }) },
            { mapping("a", 0, 35, 30), mapping("b", 36, 36, 30), mapping("c", 40, 40, 40) }));
}

} // namespace

TEST(VNSoundKit, SliceKeyIsFNV1a64OverUTF8)
{
    EXPECT_EQ(VNSoundKit::sliceKey(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(VNSoundKit::sliceKey("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(VNSoundKit::sliceKey("foobar"), 0x85944171f73967e8ull);
    // The escaped bytes and the literal must hash alike, so the key depends only on the UTF-8
    // bytes.
    EXPECT_EQ(VNSoundKit::sliceKey("\xc3\xa9"), VNSoundKit::sliceKey("é"));
}

TEST(VNSoundKit, BuildsChannelFilesAndIndexByteForByte)
{
    const fs::path folder = kitsFolder() / "two";
    writeTwoLoopKit(folder, "kit-two");
    auto kit = openKit(folder);
    ASSERT_TRUE(kit);

    const fs::path cache = cacheOf("kit-two");
    // Slice b {400,-1} runs to the end of one.wav, giving 600 frames. two.wav follows one.wav's
    // 1000 frames, so slice c {100,50} starts at 1100.
    EXPECT_EQ(readBytes(cache / "slices.bin"),
        record(0, 400, VNSoundKit::sliceKey("a")) + record(400, 600, VNSoundKit::sliceKey("b"))
            + record(1100, 50, VNSoundKit::sliceKey("c")));
    // Mono is duplicated into both channels at unity; stereo keeps its channels.
    const std::string left = readBytes(cache / "channel-0.pcm");
    const std::string right = readBytes(cache / "channel-1.pcm");
    // Each channel file holds 1000 + 500 frames of 4 bytes.
    ASSERT_EQ(left.size(), 1500u * 4);
    ASSERT_EQ(right.size(), 1500u * 4);
    const auto* l = reinterpret_cast<const float*>(left.data());
    const auto* r = reinterpret_cast<const float*>(right.data());
    for (uint64_t n = 0; n < 1000; ++n) {
        ASSERT_EQ(l[n], rampValue(0, 0, n)) << n;
        ASSERT_EQ(r[n], rampValue(0, 0, n)) << n;
    }
    for (uint64_t n = 0; n < 500; ++n) {
        ASSERT_EQ(l[1000 + n], rampValue(1, 0, n)) << n;
        ASSERT_EQ(r[1000 + n], rampValue(1, 1, n)) << n;
    }
}

TEST(VNSoundKit, NoteLookupFollowsTheMappings)
{
    const fs::path folder = kitsFolder() / "two";
    writeTwoLoopKit(folder, "kit-lookup");
    auto kit = openKit(folder);
    ASSERT_TRUE(kit);

    Played b = play(*kit, 36);
    ASSERT_TRUE(b.found);
    EXPECT_EQ(b.frames, 600u);
    // Pitch is in cents from the mapping's base note 30: (36 − 30) × 100 = 600. For note 0 below,
    // (0 − 30) × 100 = −3000.
    EXPECT_EQ(b.pitch, 600);
    EXPECT_EQ(b.left[0], rampValue(0, 0, 400));
    EXPECT_EQ(b.left[599], rampValue(0, 0, 999));

    Played a = play(*kit, 0);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.frames, 400u);
    EXPECT_EQ(a.pitch, -3000);

    Played c = play(*kit, 40);
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.frames, 50u);
    EXPECT_EQ(c.left[0], rampValue(1, 0, 100));
    EXPECT_EQ(c.right[49], rampValue(1, 1, 149));

    // No mapping covers 37 or 127.
    EXPECT_FALSE(play(*kit, 37).found);
    EXPECT_FALSE(play(*kit, 127).found);
}

TEST(VNSoundKit, MappingRulesForStartNotesGainAndMissingSlices)
{
    const fs::path folder = kitsFolder() / "rules";
    fs::create_directories(folder);
    writeRampWav(folder / "one.wav", 0, 1, 100);
    Value loopKitMapping = mapping("a", 0, 0);
    // The mapping helper writes "StrartNote". It is removed here, and StartNote and EndNote are
    // written instead.
    loopKitMapping.erase("StrartNote");
    loopKitMapping.set("StartNote", 50); // as the loop importer writes it
    loopKitMapping.set("EndNote", 50);
    writeDescriptor(folder,
        kit("kit-rules", { loop("one.wav", { slice("a", 0, -1) }) },
            { mapping("missing", 10, 20), mapping("a", 10, 20), mapping("a", 30, 30, 0, 300), loopKitMapping }));
    auto kit = openKit(folder);
    ASSERT_TRUE(kit);
    // The first mapping holding a note decides, even when its slice is not in the kit.
    EXPECT_FALSE(play(*kit, 15).found);
    Played loud = play(*kit, 30);
    ASSERT_TRUE(loud.found);
    // 300 − 256 = 44.
    EXPECT_EQ(loud.gain, 44); // 300 as a byte
    EXPECT_TRUE(play(*kit, 50).found);
    // Note 50 plays and 49 does not, so the range runs from 50 to 50.
    EXPECT_FALSE(play(*kit, 49).found) << "a loop kit's range starts at its StartNote";
}

TEST(VNSoundKit, ASecondOpenDecodesNothingAndKitsSharingAnIdentifierKeepTheirOwnAudio)
{
    const fs::path folder = kitsFolder() / "first";
    writeTwoLoopKit(folder, "kit-shared");
    ASSERT_TRUE(openKit(folder));
    const fs::path cache = cacheOf("kit-shared");
    ASSERT_FALSE(cache.empty());
    const auto built = fs::last_write_time(cache / "channel-0.pcm");
    {
        auto again = openKit(folder);
        ASSERT_TRUE(again);
        // An unchanged write time shows that the channel files were reused rather than rebuilt.
        EXPECT_EQ(fs::last_write_time(cache / "channel-0.pcm"), built) << "the second open decodes nothing";
        EXPECT_EQ(play(*again, 40).right[0], rampValue(1, 1, 100));
    }
    // A cache whose index carries the name earlier versions wrote is read as it is.
    fs::rename(cache / "slices.bin", cache / "slises.bin");
    {
        auto earlier = openKit(folder);
        ASSERT_TRUE(earlier);
        EXPECT_EQ(fs::last_write_time(cache / "channel-0.pcm"), built) << "an earlier cache is not decoded again";
        // The older index name is read where it is and is not renamed.
        EXPECT_FALSE(fs::exists(cache / "slices.bin"));
        EXPECT_EQ(play(*earlier, 40).right[0], rampValue(1, 1, 100));
        EXPECT_EQ(play(*earlier, 36).frames, 600u);
    }
    // The usual name is restored so that the checks below open the cache as normally built.
    fs::rename(cache / "slises.bin", cache / "slices.bin");

    // Another kit (or a loop) reusing the identifier, with audio of its own: each plays
    // its own audio, and neither overwrites the other's cache.
    const fs::path other = kitsFolder() / "second";
    fs::create_directories(other);
    // Copying the descriptor gives the second kit the same identifier but different audio,
    // rampValue 2 and 3.
    fs::copy_file(folder / "SoundKit.json", other / "SoundKit.json");
    writeRampWav(other / "one.wav", 2, 1, 1000);
    writeRampWav(other / "two.wav", 3, 2, 500);
    auto second = openKit(other);
    ASSERT_TRUE(second);
    EXPECT_EQ(play(*second, 40).right[0], rampValue(3, 1, 100));
    auto first = openKit(folder);
    ASSERT_TRUE(first);
    EXPECT_EQ(play(*first, 40).right[0], rampValue(1, 1, 100));
    // The first kit's cache files keep their write time, so the second kit built its cache
    // elsewhere.
    EXPECT_EQ(fs::last_write_time(cache / "channel-0.pcm"), built);
}

TEST(VNSoundKit, CacheBuiltForAnotherRateOrLeftUnfinishedIsBuiltAgain)
{
    const fs::path folder = kitsFolder() / "rate";
    fs::create_directories(folder);
    // 4410 frames at 44.1 kHz is 0.1 s.
    writeRampWav(folder / "one.wav", 0, 1, 4410, 44100);
    writeDescriptor(folder, kit("kit-rate", { loop("one.wav", { slice("a", 0, -1) }) }, { mapping("a", 0, 127) }));
    auto at44 = openKit(folder, 44100);
    ASSERT_TRUE(at44);
    const fs::path cache = cacheOf("kit-rate");
    EXPECT_EQ(play(*at44, 60).frames, 4410u);

    // Rebuilt while the first kit still maps the old files: it plays on unharmed.
    auto at48 = openKit(folder, 48000);
    ASSERT_TRUE(at48);
    // At 48 kHz, 0.1 s is about 4800 frames, with two frames of tolerance for resampling.
    EXPECT_NEAR(double(play(*at48, 60).frames), 4800.0, 2.0);
    Played old = play(*at44, 60);
    // The 44.1 kHz kit still reads its last frame correctly after the cache has been rebuilt for
    // 48 kHz.
    EXPECT_EQ(old.left[4409], rampValue(0, 0, 4409));

    // A build cut short (no marker; a torn index) is redone.
    fs::remove(cache / "format.json");
    std::ofstream(cache / "slices.bin", std::ios::trunc) << "torn";
    auto again = openKit(folder, 48000);
    ASSERT_TRUE(again);
    EXPECT_NEAR(double(play(*again, 60).frames), 4800.0, 2.0);
    // After the rebuild, the index is again exactly one 24-byte record.
    EXPECT_EQ(fs::file_size(cache / "slices.bin"), 24u);
}

TEST(VNSoundKit, HostileDescriptorsReadAndWriteNothingOutsideTheirPlace)
{
    const fs::path folder = kitsFolder() / "hostile";
    fs::create_directories(folder);
    writeRampWav(folder / "one.wav", 0, 1, 100);
    // A real file outside the kit folder that a "../" name would reach.
    writeRampWav(kitsFolder() / "outside.wav", 5, 1, 1000);
    writeDescriptor(folder,
        kit("kit-hostile",
            { loop("one.wav",
                  { slice("past", 90, 1000), slice("beyond", 5000, 10), slice("neg", -50, 80),
                      slice("huge", 0, INT64_MAX), slice("back", -4000000000000000000, 1) }),
                loop("../outside.wav", { slice("escaped", 0, -1) }),
                loop((kitsFolder() / "outside.wav").string(), { slice("absolute", 0, -1) }) },
            { mapping("past", 1, 1), mapping("beyond", 2, 2), mapping("neg", 3, 3), mapping("huge", 4, 4),
                mapping("back", 5, 5), mapping("escaped", 6, 6), mapping("absolute", 7, 7) }));
    auto kit = openKit(folder);
    ASSERT_TRUE(kit);
    // 100 frames is one.wav alone, so neither the "../" name nor the absolute path added
    // outside.wav's 1000 frames.
    EXPECT_EQ(kit->mappedFrames(), 100u) << "nothing was read from outside the kit folder";
    const Played past = play(*kit, 1);
    ASSERT_TRUE(past.found);
    // "past" {90,1000} is cut to the 100 − 90 = 10 frames left, ending at ramp frame 99. "huge" is
    // cut to the whole 100 frames.
    EXPECT_EQ(past.frames, 10u);
    EXPECT_EQ(past.left[9], rampValue(0, 0, 99));
    const Played huge = play(*kit, 4);
    ASSERT_TRUE(huge.found);
    EXPECT_EQ(huge.frames, 100u);
    // "beyond" starts past the end, "neg" and "back" start before it, and the two outside loops
    // were never read, so none of these notes is found.
    for (uint8_t note : { 2, 3, 5, 6, 7 })
        EXPECT_FALSE(play(*kit, note).found) << int(note);
    // Every sample handed out is readable (ASan and the mapping bounds would fail here).
    float sum = 0;
    for (uint32_t i = 0; i < huge.frames; ++i)
        sum += huge.left[i] + huge.right[i];
    EXPECT_GT(sum, 0.0f);

    // Identifiers that are not one plain name create nothing anywhere.
    for (const char* identifier : { "../evil", "..", ".", "a/b", "" }) {
        const fs::path f = kitsFolder() / "bad-id";
        writeDescriptor(f,
            SoundKitTest::kit(
                identifier, { loop("../hostile/one.wav", { slice("a", 0, -1) }) }, { mapping("a", 0, 127) }));
        EXPECT_FALSE(openKit(f)) << identifier;
    }
    EXPECT_FALSE(fs::exists(VNSoundKit::cacheRoot().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(VNSoundKit::cacheRoot() / "a"));
}

TEST(VNSoundKit, FailuresToOpen)
{
    auto format = EngineTest::floatFormat(48000, 2);
    VNSoundKit missing(kitsFolder() / "nowhere");
    missing.setOutputStreamFormat(format);
    // Opening fails when the kit folder does not exist, and below when SoundKit.json is not valid
    // JSON.
    EXPECT_FALSE(missing.open());

    const fs::path notJSON = kitsFolder() / "not-json";
    fs::create_directories(notJSON);
    std::ofstream(notJSON / "SoundKit.json") << "{ nope";
    VNSoundKit bad(notJSON);
    bad.setOutputStreamFormat(format);
    EXPECT_FALSE(bad.open());

    // A kit whose loops give no audio cannot map its empty channel files.
    const fs::path silent = kitsFolder() / "silent";
    writeDescriptor(silent, kit("kit-silent", { loop("absent.wav", { slice("a", 0, -1) }) }, { mapping("a", 0, 127) }));
    EXPECT_FALSE(openKit(silent));
    // A second open fails too, so the first failed attempt left nothing that would make the kit
    // look playable.
    EXPECT_FALSE(openKit(silent));
}

TEST(VNSoundKit, BundledKitsOpenAndMapTheirNotes)
{
    // The bundled synth kit at 44.1 kHz maps notes 36 to 51 at gain 127, each with more than 1000
    // frames, and leaves 35 unmapped.
    auto pads = openKit(Sandbox::resource("Tessaro2/SoundKits/Synth Kit"), 44100);
    ASSERT_TRUE(pads);
    for (uint8_t note = 36; note <= 51; ++note) {
        Played p = play(*pads, note);
        ASSERT_TRUE(p.found) << int(note);
        EXPECT_GT(p.frames, 1000u);
        EXPECT_EQ(p.gain, 127);
    }
    EXPECT_FALSE(play(*pads, 35).found);
    auto metronome = openKit(Sandbox::resource("Metronome.vornaksoundkit"), 48000);
    ASSERT_TRUE(metronome);
    EXPECT_TRUE(play(*metronome, 0).found);
    EXPECT_TRUE(play(*metronome, 1).found);
}
