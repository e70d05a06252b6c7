/*
 * Tests how Sandbox chooses folders: the program's own home variable overrides everything and is
 * made absolute from the working folder; otherwise HOME is used when it is absolute and the
 * password database's home when it is not, XDG base directories count only when absolute, and user
 * directories come from user-dirs.dirs. ScopedEnvironment and ScopedWorkingFolder put the
 * environment and the working folder back after each test, and TestSupport::home() is the test's
 * root folder.
 */
#include "Sandbox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(Sandbox, EveryFolderLiesUnderTheTestHome)
{
    const fs::path home = TestSupport::home();
    for (const fs::path& folder : { Sandbox::documents(), Sandbox::autosavedInformation(),
             Sandbox::applicationSupport(), Sandbox::caches(), Sandbox::temporary(), Sandbox::preferences() }) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        // rfind(prefix, 0) == 0 is a starts-with test: the folder's path must begin with the test
        // home.
        EXPECT_EQ(folder.string().rfind(home.string(), 0), 0u) << folder << " escapes " << home;
    }
}

TEST(Sandbox, TemporaryFolderIsPrivate)
{
    const auto perms = fs::status(Sandbox::temporary()).permissions();
    // No group or other permission bits may be set on the temporary folder.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(Sandbox, ResourcesAreFoundFromTheBuildTree)
{
    EXPECT_TRUE(fs::is_directory(Sandbox::resourcesFolder()));
    // A resource that does not exist yields an empty path.
    EXPECT_TRUE(Sandbox::resource("no-such-resource.plist").empty());
}

using TestSupport::ScopedEnvironment;
using TestSupport::ScopedWorkingFolder;

TEST(Sandbox, ARelativeHomeIsMadeAbsoluteFromTheWorkingFolder)
{
    const fs::path base = TestSupport::home() / "work";
    ScopedWorkingFolder in(base);
    ScopedEnvironment environment;
    environment.set("TESSARO2_HOME", "relative-home");
    const fs::path caches = Sandbox::caches();
    EXPECT_TRUE(caches.is_absolute()) << caches;
    // The relative value resolves against the working folder: base/relative-home/Library/Caches.
    EXPECT_EQ(caches, base / "relative-home" / "Library" / "Caches");
    for (const fs::path& folder :
        { Sandbox::documents(), Sandbox::autosavedInformation(), Sandbox::applicationSupport(), Sandbox::temporary(),
            Sandbox::preferences(), Sandbox::userDirectory(Sandbox::UserDirectory::Music) })
        EXPECT_EQ(folder.string().rfind((base / "relative-home").string(), 0), 0u) << folder;
}

// A HOME that is not an absolute path names no folder of its own (a relative one would
// name another in every working folder): the user's home from the password database
// stands in for it, as the default of a relative XDG base directory does. Nothing is
// created here: the folders asked for are the ones not made on request.
TEST(Sandbox, AHomeThatIsNotAnAbsolutePathGivesWayToThePasswordDatabases)
{
    const passwd* entry = getpwuid(getuid());
    // The expectations below need an absolute home in the password database.
    ASSERT_TRUE(entry && entry->pw_dir && fs::path(entry->pw_dir).is_absolute());
    const fs::path database = entry->pw_dir;
    // With no user-dirs.dirs there, Music falls back to the home's Music folder.
    const fs::path config = TestSupport::home() / "config"; // holds no user-dirs.dirs
    ScopedWorkingFolder in(TestSupport::home() / "work");
    ScopedEnvironment environment;
    environment.set("TESSARO2_HOME", nullptr);
    environment.set("XDG_CONFIG_HOME", config.c_str());
    const struct {
        const char* home; // null: unset
        fs::path expected;
    } cases[] = {
        { "/somewhere/absolute", "/somewhere/absolute" },
        { "relative", database },
        { "./relative/deeper", database },
        { "", database },
        { nullptr, database },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        // A null value unsets HOME.
        environment.set("HOME", c.home);
        EXPECT_EQ(Sandbox::userHome(), c.expected);
        EXPECT_EQ(Sandbox::userDirectory(Sandbox::UserDirectory::Music), c.expected / "Music");
    }
}

// Without TESSARO2_HOME: the XDG base directories when absolute, their defaults when
// relative or unset, and the user directories as user-dirs.dirs names them.
TEST(Sandbox, TheDesktopsFoldersFollowTheXDGRules)
{
    const fs::path home = TestSupport::home() / "user";
    const fs::path config = home / "config";
    fs::create_directories(config);
    ScopedWorkingFolder in(TestSupport::home());
    ScopedEnvironment environment;
    environment.set("TESSARO2_HOME", nullptr);
    environment.set("HOME", home.c_str());
    environment.set("XDG_CONFIG_HOME", config.c_str());

    environment.set("XDG_CACHE_HOME", "relative-cache");
    environment.set("XDG_DATA_HOME", (home / "data").c_str());
    // A relative XDG_CACHE_HOME is skipped for the default home/.cache, with the program's folder
    // added.
    EXPECT_EQ(Sandbox::caches(), home / ".cache" / "Tessaro2") << "a relative base directory is ignored";
    EXPECT_EQ(Sandbox::applicationSupport(), home / "data" / "Tessaro2");
    environment.set("XDG_CACHE_HOME", (home / "cache").c_str());
    EXPECT_EQ(Sandbox::caches(), home / "cache" / "Tessaro2");

    using Dir = Sandbox::UserDirectory;
    struct Case {
        const char* what;
        std::string file; // user-dirs.dirs; empty: none
        fs::path documents, music, videos;
    };
    // $HOME expands, a trailing slash is dropped, spaces around '=' are allowed and escaped quotes
    // are unescaped; "$HOME" or "$HOME/" means the home folder itself; unquoted, relative,
    // commented, misnamed or $HOMEWARD values fall back to the defaults; a later line overrides an
    // earlier one.
    const Case cases[] = {
        { "no file: the defaults", "", home / "Documents", home / "Music", home / "Videos" },
        { "the desktop's names",
            "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
            "XDG_MUSIC_DIR=\"/srv/music/\"\n  XDG_VIDEOS_DIR = \"$HOME/My \\\"Clips\\\"\"\n",
            home / "Dokumente", "/srv/music", home / "My \"Clips\"" },
        { "a folder switched off is the home folder", "XDG_MUSIC_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"$HOME\"\n",
            home / "Documents", home, home },
        { "values that are no folder are ignored",
            "XDG_DOCUMENTS_DIR=\"Documents2\"\nXDG_MUSIC_DIR=$HOME/Unquoted\n#XDG_VIDEOS_DIR=\"/x\"\n"
            "XDG_VIDEOS_DIRS=\"/y\"\nXDG_DOCUMENTS_DIR=\"$HOMEWARD/z\"\n",
            home / "Documents", home / "Music", home / "Videos" },
        { "the last line wins", "XDG_MUSIC_DIR=\"/a\"\nXDG_MUSIC_DIR=\"/b\"\n", home / "Documents", "/b",
            home / "Videos" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is removed first so that no case sees the previous case's file.
        fs::remove(config / "user-dirs.dirs");
        if (!c.file.empty())
            std::ofstream(config / "user-dirs.dirs") << c.file;
        EXPECT_EQ(Sandbox::userDirectory(Dir::Documents), c.documents);
        EXPECT_EQ(Sandbox::userDirectory(Dir::Music), c.music);
        EXPECT_EQ(Sandbox::userDirectory(Dir::Videos), c.videos);
    }

    // A relative XDG_CONFIG_HOME is ignored for ~/.config.
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    // A relative XDG_CONFIG_HOME is skipped, so the file in ~/.config is read instead.
    environment.set("XDG_CONFIG_HOME", "config");
    EXPECT_EQ(Sandbox::userDirectory(Dir::Documents), home / "Papers");
    EXPECT_EQ(Sandbox::documents(), home / "Papers" / "Tessaro2");
    // documents() creates its folder when asked for it.
    EXPECT_TRUE(fs::is_directory(home / "Papers" / "Tessaro2"));
}

// Sessions an earlier version kept in ~/Documents are still found while the desktop's
// own documents folder holds none.
TEST(Sandbox, DocumentsStayWhereEarlierVersionsKeptThem)
{
    const fs::path home = TestSupport::home() / "user";
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Documents" / "Tessaro2");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    ScopedEnvironment environment;
    environment.set("TESSARO2_HOME", nullptr);
    environment.set("HOME", home.c_str());
    environment.set("XDG_CONFIG_HOME", nullptr);
    // The old ~/Documents location is used while the desktop's documents folder has no program
    // folder; once that folder exists, it wins.
    EXPECT_EQ(Sandbox::documents(), home / "Documents" / "Tessaro2");
    fs::create_directories(home / "Dokumente" / "Tessaro2");
    EXPECT_EQ(Sandbox::documents(), home / "Dokumente" / "Tessaro2");
}
