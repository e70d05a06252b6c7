/*
 * Tests KRSoundKitStorage, which scans a shipped folder and a custom folder for sub-folders
 * holding a SoundKit.json descriptor and indexes the kits and packages it finds by identifier. A
 * custom kit with a shipped kit's identifier replaces the shipped one. Packages hold their own
 * kits, and a descriptor that fails to parse still yields a bare entry. Only custom kits can be
 * deleted, and each deletion is announced through the default NotificationCenter. Static copy
 * helpers convert audio to 16-bit PCM containers or to ALAC in CAF.
 */
#include "KRSoundKitStorage.h"

#include "AudioTypes.h"
#include "NotificationCenter.h"
#include "Sandbox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// The descriptor text is built by concatenation, so extraJSON must begin with a comma and the
// strings must need no JSON escaping.
void writeKit(
    const fs::path& folder, const std::string& identifier, const std::string& title, const std::string& extraJSON = "")
{
    fs::create_directories(folder);
    std::ofstream(folder / "SoundKit.json")
        << "{\"SoundKitIdentifier\": \"" << identifier << "\", \"Title\": \"" << title << "\"" << extraJSON << "}";
}

void writePackage(const fs::path& folder, const std::string& identifier)
{
    fs::create_directories(folder);
    std::ofstream(folder / "SoundKit.json")
        << "{\"ContentType\": \"Package\", \"PackageIdentifier\": \"" << identifier << "\", \"Banner\": \"b.png\"}";
}

// Labels each entry by Title, then by PackageIdentifier, then "?" for an entry with neither, and
// sorts the labels so comparisons do not depend on scan order.
std::vector<std::string> titles(const Value::Array& entries)
{
    std::vector<std::string> out;
    for (const Value& e : entries)
        out.push_back(e["Title"].stringValue(e["PackageIdentifier"].stringValue("?")));
    std::sort(out.begin(), out.end());
    return out;
}

// Both roots sit under the test home, so each test starts from an empty layout.
struct Folders {
    fs::path shipped = TestSupport::home() / "bundle" / "SoundKits";
    fs::path custom = TestSupport::home() / "custom" / "SoundKits";
};

} // namespace

TEST(KRSoundKitStorage, ScansShippedThenCustomKitsAndPackages)
{
    Folders f;
    writeKit(f.shipped / "a", "KIT-A", "Shipped A", ", \"Loops\": [], \"Author\": \"x\"");
    writeKit(f.shipped / "b", "KIT-B", "Shipped B");
    writePackage(f.shipped / "pack", "PACK-1");
    writeKit(f.shipped / "pack" / "inner", "KIT-IN", "Inner");
    // A folder without a descriptor and a loose file are expected to be skipped, unlike the
    // garbage folder, whose descriptor exists but does not parse.
    fs::create_directories(f.shipped / "no-descriptor");
    fs::create_directories(f.shipped / "garbage");
    std::ofstream(f.shipped / "garbage" / "SoundKit.json") << "not json";
    std::ofstream(f.shipped / "stray-file") << "x";
    writeKit(f.custom / "mine", "KIT-A", "Custom A");

    KRSoundKitStorage storage("Test", f.shipped, f.custom);
    const Value::Array top = storage.allPackages();
    ASSERT_EQ(top.size(), 4u); // A (replaced), B, the package, the unparseable folder
    EXPECT_EQ(titles(top), (std::vector<std::string> { "?", "Custom A", "PACK-1", "Shipped B" }));

    // The custom kit took the shipped one's place with its own path and keys.
    const auto a = storage.infoForItem("KIT-A");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["Path"].stringValue(), (f.custom / "mine").string());
    // The replacement takes the custom descriptor whole: keys that only the shipped kit had, such
    // as Author, are not merged in.
    EXPECT_FALSE((*a).contains("Author"));
    EXPECT_FALSE((*a)["Preinstalled"].boolValue());
    EXPECT_TRUE((*storage.infoForItem("KIT-B"))["Preinstalled"].boolValue());

    // Unparseable descriptor: an entry with only the path (and where it came from).
    bool sawGarbage = false;
    for (const Value& e : top)
        if (e["Path"].stringValue() == (f.shipped / "garbage").string()) {
            sawGarbage = true;
            EXPECT_FALSE(e.contains("Title"));
        }
    EXPECT_TRUE(sawGarbage);

    // Packages: their kits appear only inside, and lookups reach both.
    EXPECT_EQ(titles(storage.allItemsInPackage("PACK-1")), (std::vector<std::string> { "Inner" }));
    EXPECT_TRUE(storage.allItemsInPackage("NO-SUCH").empty());
    // Without a package identifier, the call returns the same four top-level entries as
    // allPackages.
    EXPECT_EQ(storage.allItemsInPackage(std::nullopt).size(), 4u);
    EXPECT_EQ(storage.pathOfItem("KIT-IN"), f.shipped / "pack" / "inner");
    const auto pack = storage.infoForItem("PACK-1");
    ASSERT_TRUE(pack);
    EXPECT_EQ((*pack)["Banner"].stringValue(), "b.png");
    // infoForPackage takes a folder path and answers only when that folder's descriptor has the
    // Package content type.
    EXPECT_TRUE(storage.infoForPackage(f.shipped / "pack"));
    EXPECT_FALSE(storage.infoForPackage(f.shipped / "a"));
    EXPECT_FALSE(storage.pathOfItem("NOPE"));
}

TEST(KRSoundKitStorage, MakesTheCustomFolderAndSurvivesAMissingShippedOne)
{
    Folders f;
    // The shipped folder does not exist; construction still succeeds and creates the custom
    // folder.
    KRSoundKitStorage storage("Test", TestSupport::home() / "nowhere", f.custom);
    EXPECT_TRUE(fs::is_directory(f.custom));
    EXPECT_TRUE(storage.allPackages().empty());
}

TEST(KRSoundKitStorage, DeletesCustomKitsOnlyAndTellsTheList)
{
    Folders f;
    writeKit(f.shipped / "a", "SHIPPED", "Shipped");
    writeKit(f.custom / "mine", "MINE", "Mine");
    KRSoundKitStorage storage("Test", f.shipped, f.custom);
    int posted = 0;
    // The observer filters on this storage object, so only its own change notifications are
    // counted.
    auto token = NotificationCenter::defaultCenter().addObserver(
        KRSoundKitStorage::kDidChangeNotification, &storage, [&](const Notification&) { ++posted; });

    // Deleting a custom kit removes its folder, drops it from the index and posts exactly one
    // notification.
    EXPECT_TRUE(storage.deleteSoundKit("MINE"));
    EXPECT_FALSE(fs::exists(f.custom / "mine"));
    EXPECT_FALSE(storage.pathOfItem("MINE"));
    EXPECT_EQ(posted, 1);

    // Shipped kits and unknown identifiers are refused without touching their files or posting, so
    // the count stays at 1.
    EXPECT_FALSE(storage.deleteSoundKit("SHIPPED"));
    EXPECT_TRUE(fs::exists(f.shipped / "a" / "SoundKit.json"));
    EXPECT_TRUE(storage.pathOfItem("SHIPPED"));
    EXPECT_FALSE(storage.deleteSoundKit("NOPE"));
    EXPECT_EQ(posted, 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(KRSoundKitStorage, TheApplicationsModuleFindsTheBundledPadKit)
{
    // storageForModule caches storages by module name, so a second call returns the same pointer.
    auto storage = KRSoundKitStorage::storageForModule("Tessaro2");
    ASSERT_TRUE(storage);
    EXPECT_EQ(KRSoundKitStorage::storageForModule("Tessaro2"), storage);
    EXPECT_EQ(storage->customKitsFolder(), Sandbox::applicationSupport() / "SoundKits");
    // This identifier is expected to resolve to a bundled kit with 16 entries under Notes.
    const auto info = storage->infoForItem("703B8AB7-16CD-4251-911D-F95827E46057");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["Title"].stringValue(), "Synth Kit");
    EXPECT_EQ((*info)["Notes"].size(), 16u);
    // New kits have a title and live at the top level.
    EXPECT_FALSE(storage->addKitWithTitle(""));
    // Giving an existing kit's identifier as the second argument is refused.
    EXPECT_FALSE(storage->addKitWithTitle("New", std::string("703B8AB7-16CD-4251-911D-F95827E46057")));
    // Writing info over a bundled kit returns false.
    EXPECT_FALSE(storage->setInfoForKit(*info, "703B8AB7-16CD-4251-911D-F95827E46057"));
}

TEST(KRSoundKitStorage, CopiesAudioAs16BitPCMOrAppleLossless)
{
    const fs::path folder = TestSupport::home() / "copy";
    fs::create_directories(folder);
    const fs::path source = folder / "source.wav";
    // sox generates three seconds of 24-bit stereo sine tones at 44100 Hz, so every copy has to
    // reduce the bit depth to 16.
    ASSERT_EQ(
        TestSupport::run("sox -n -r 44100 -c 2 -b 24 '" + source.string() + "' synth 3 sine 440 sine 660 gain -3"), 0);
    struct Case {
        const char* name;
        uint32_t type;
        const char* codec;
    };
    // A type of 0 marks the case that goes through copyToALAC_CAF instead of copy.
    const Case cases[]
        = { { "a.wav", fourCharCode("WAVE"), "pcm_s16le" }, { "a.aiff", fourCharCode("AIFF"), "pcm_s16be" },
              { "a.caf", fourCharCode("caff"), "pcm_s16le" }, { "lossless.caf", 0, "alac" } };
    std::string pcmSamples;
    for (const Case& c : cases) {
        const fs::path destination = folder / c.name;
        // Each destination already exists, so the copy has to overwrite it rather than fail.
        std::ofstream(destination) << "an older file that the copy replaces";
        ASSERT_TRUE(c.type ? KRSoundKitStorage::copy(source, destination, c.type)
                           : KRSoundKitStorage::copyToALAC_CAF(source, destination))
            << c.name;
        std::string probe;
        ASSERT_EQ(TestSupport::run("ffprobe -v error -select_streams a:0 -show_entries "
                                   "stream=codec_name,sample_rate,channels,sample_fmt -of default=nw=1 '"
                          + destination.string() + "'",
                      &probe),
            0);
        EXPECT_NE(probe.find(std::string("codec_name=") + c.codec), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_fmt=s16"), std::string::npos) << probe;
        // Every frame is there, and the lossless copy decodes to the PCM copy's samples.
        std::string samples;
        // Decodes the file to raw 16-bit little-endian samples and dumps them as hex with no
        // spaces or newlines, two characters per byte.
        ASSERT_EQ(TestSupport::run("ffmpeg -v error -i '" + destination.string()
                          + "' -f s16le - | od -An -v -tx1 "
                            "| tr -d ' \\n'",
                      &samples),
            0);
        // 3 s × 44100 = 132300 frames, × 2 channels × 2 bytes × 2 hex characters = 1058400
        // characters.
        EXPECT_EQ(samples.size(), 132300u * 2 * 2 * 2) << c.name;
        // The first case's samples become the reference, and every later container, the ALAC copy
        // included, must match them byte for byte.
        if (pcmSamples.empty())
            pcmSamples = samples;
        else
            EXPECT_TRUE(samples == pcmSamples) << c.name;
    }
    // An unsupported type fails, and a missing source fails without leaving a destination file
    // behind.
    EXPECT_FALSE(KRSoundKitStorage::copy(source, folder / "x.mp3", fourCharCode("MPG3")));
    EXPECT_FALSE(KRSoundKitStorage::copy(folder / "missing.wav", folder / "y.wav", fourCharCode("WAVE")));
    EXPECT_FALSE(fs::exists(folder / "y.wav"));
}
