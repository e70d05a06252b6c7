/*
 * Tests preferences kept as JSON in the sandbox preferences folder. Registered defaults answer
 * only until a key is set. Set values reach the file and are read by a fresh instance on the same
 * path. A damaged file reads as empty and is copied aside under a name with an "unreadable-"
 * suffix. The shared standard instance points at that same file. Each new UserDefaults on the path
 * stands for a new process reading what the last one left.
 */
#include "AtomicFile.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(UserDefaults, RegisteredDefaultsAnswerUntilSetAndSetValuesSurviveAReload)
{
    const fs::path file = Sandbox::preferences() / "Defaults.json";
    {
        UserDefaults defaults(file);
        defaults.registerDefaults({ { "autoStartRecording", Value(true) }, { "audioTailOnExport", Value(false) } });
        EXPECT_TRUE(defaults.boolForKey("autoStartRecording"));
        // Keys that are neither registered nor set read as false and as the empty string.
        EXPECT_FALSE(defaults.boolForKey("HasLaunchedOnce"));
        EXPECT_EQ(defaults.stringForKey("LastSessionURL"), "");
        defaults.setBool("autoStartRecording", false);
        defaults.setBool("HasLaunchedOnce", true);
        defaults.setString("LastSessionURL", "file:///home/u/Documents/Song.vtpr/");
        defaults.setInteger("UpdateMessageId", 12);
        defaults.setDouble("Volume", 0.5);
        EXPECT_FALSE(defaults.boolForKey("autoStartRecording"));
    }
    UserDefaults reloaded(file); // a new process: registrations are gone, values stay
    // The stored value answers now, not the registration: the object is present and reads false.
    EXPECT_FALSE(reloaded.object("autoStartRecording").isNull());
    EXPECT_FALSE(reloaded.boolForKey("autoStartRecording"));
    EXPECT_TRUE(reloaded.boolForKey("HasLaunchedOnce"));
    EXPECT_EQ(reloaded.stringForKey("LastSessionURL"), "file:///home/u/Documents/Song.vtpr/");
    EXPECT_EQ(reloaded.integerForKey("UpdateMessageId"), 12);
    EXPECT_EQ(reloaded.doubleForKey("Volume"), 0.5);
    // Lenient readings: text without a numeric prefix reads 0.
    EXPECT_EQ(reloaded.integerForKey("LastSessionURL"), 0);

    reloaded.removeObject("LastSessionURL");
    // Reading the file again shows that the removal reached the disk, not only memory.
    reloaded.reload();
    EXPECT_TRUE(reloaded.object("LastSessionURL").isNull());
    EXPECT_TRUE(reloaded.synchronize());
}

TEST(UserDefaults, AnUnreadableFileCountsAsEmptyIsKeptAsideAndIsReplacedOnTheNextSet)
{
    const fs::path file = Sandbox::preferences() / "Defaults.json";
    // JSON cut off inside a literal, so parsing fails.
    const std::string damaged = "{\"HasLaunchedOnce\": tr";
    ASSERT_TRUE(writeFileAtomically(file, damaged));
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.boolForKey("HasLaunchedOnce"));
    defaults.setBool("HeadPhoneChecked", true);
    EXPECT_TRUE(UserDefaults(file).boolForKey("HeadPhoneChecked"));

    int kept = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        // rfind with position 0 is a prefix test, so only the set-aside copies of this file count.
        if (entry.path().filename().string().rfind("Defaults.json.unreadable-", 0) != 0)
            continue;
        std::string contents;
        ASSERT_TRUE(readWholeFile(entry.path(), contents));
        EXPECT_EQ(contents, damaged);
        ++kept;
    }
    // Exactly one set-aside copy exists, and it holds the damaged bytes unchanged.
    EXPECT_EQ(kept, 1);
}

TEST(UserDefaults, StandardDefaultsLiveInThePreferencesFolder)
{
    UserDefaults& standard = UserDefaults::standard();
    EXPECT_EQ(standard.file(), Sandbox::preferences() / "Defaults.json");
    // This prefix test shows that the standard file lies inside the test home.
    EXPECT_EQ(standard.file().string().rfind(TestSupport::home().string(), 0), 0u);
    standard.setBool("HasLaunchedOnce", true);
    EXPECT_TRUE(fs::exists(standard.file()));
    EXPECT_TRUE(UserDefaults(standard.file()).boolForKey("HasLaunchedOnce"));
}
