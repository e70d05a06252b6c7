/*
 * Tests KRSessionPackage on a session folder built by makeSessionFolder. build must produce a .vtq
 * zip whose entries, compression and Unix modes are checked with zipinfo and Python's zipfile, and
 * which unzip restores byte for byte. It must also leave no staging copy behind. safeFileName must
 * turn any title into one plain file name. Failures to read the session or write the package must
 * leave no package file.
 */
#include "AtomicFile.h"
#include "ExportTestSupport.h"
#include "KRSessionPackage.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ExportTest::quoted;

namespace {

// A session folder as the storage writes it, with a nested folder, a link that
// points out of it and a file of mode 0600.
std::map<std::string, std::string> makeSessionFolder(const fs::path& folder)
{
    // Names are paths relative to the session folder; the one under Music checks that nested files
    // keep their folder in the entry name.
    const std::map<std::string, std::string> files = {
        { "Session.json", R"({"Title":"Demo"})" },
        { "Tracks.json", "[]" },
        { "Buses.json", "[]" },
        { "Automation.json", "{}" },
        { "take-1.wav", std::string(70000, '\x11') + "RIFF-ish" },
        { "Music/notes.mid", "MThd\x00\x00\x00\x06" },
    };
    // The Music folder must exist before writeFileAtomically can write notes.mid into it.
    fs::create_directories(folder / "Music");
    for (const auto& [name, contents] : files)
        EXPECT_TRUE(writeFileAtomically(folder / name, contents));
    ::chmod((folder / "take-1.wav").c_str(), 0600);
    // A link out of the folder, which must appear nowhere in the package.
    fs::create_symlink("/etc/passwd", folder / "outside");
    return files;
}

} // namespace

TEST(KRSessionPackage, ZipsTheSessionFilesInTheFormatAndUnpacksByteForByte)
{
    const fs::path session = TestSupport::home() / "Documents" / "Demo.vtpr";
    const auto files = makeSessionFolder(session);
    fs::path package, work;
    Error error;
    ASSERT_TRUE(KRSessionPackage::build(session, "Demo", package, work, &error)) << error.description;
    EXPECT_EQ(package.filename(), "Demo.vtq");
    EXPECT_FALSE(fs::exists(work / "Demo")) << "the staging copy is removed";

    std::string listing;
    // zipinfo -l ends each entry's line with its name, so " name\n" matches a whole name only.
    // "defN" is its code for deflate and "stor" for stored.
    ASSERT_EQ(TestSupport::run("zipinfo -l " + quoted(package), &listing), 0) << listing;
    for (const auto& [name, contents] : files)
        EXPECT_NE(listing.find(" " + name + "\n"), std::string::npos) << name << "\n" << listing;
    EXPECT_EQ(listing.find("outside"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Music/\n"), std::string::npos) << "no folder entries\n" << listing;
    // Entry names are relative to the session folder, with no folder name in front.
    EXPECT_EQ(listing.find("Demo.vtpr"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" defN "), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" stor "), std::string::npos) << listing;

    // Each entry: deflate, external (mode + 0x8000) << 16, no extras or comment. The
    // internal attributes are minizip's: 0, or 1 where deflate saw text.
    std::string verbose;
    // The Unix mode is the top 16 bits of external_attr: a regular file is 0o100000 (0x8000), so
    // mode 0600 reads 0o100600.
    ASSERT_EQ(TestSupport::run("python3 -c \"import zipfile,sys\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                               "print(i.filename, i.compress_type, i.internal_attr & ~1, oct(i.external_attr >> 16), "
                               "len(i.extra), len(i.comment))\" "
                      + quoted(package),
                  &verbose),
        0)
        << verbose;
    EXPECT_NE(verbose.find("take-1.wav 8 0 0o100600 0 0\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Session.json 8 0 0o100644 0 0\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Music/notes.mid 8 0 0o100644 0 0\n"), std::string::npos) << verbose;

    const fs::path unpacked = TestSupport::home() / "unpacked";
    std::string output;
    ASSERT_EQ(TestSupport::run("unzip -q " + quoted(package) + " -d " + quoted(unpacked) + " 2>&1", &output), 0)
        << output;
    for (const auto& [name, contents] : files) {
        std::string back;
        ASSERT_TRUE(readWholeFile(unpacked / name, back)) << name;
        EXPECT_TRUE(back == contents) << name;
    }
    size_t count = 0;
    // Only regular files are counted, so a count equal to files.size() means nothing extra was
    // unpacked.
    for (auto it = fs::recursive_directory_iterator(unpacked); it != fs::recursive_directory_iterator(); ++it)
        count += it->is_regular_file();
    EXPECT_EQ(count, files.size());
}

TEST(KRSessionPackage, TitlesStayOneFileNameAndFailuresLeaveNoPackage)
{
    struct Case {
        const char* title;
        const char* name;
    };
    // Leading dots go, slashes and the newline become '-', and a title left empty takes the
    // fallback "song".
    const Case cases[] = { { "Demo", "Demo" }, { "../../etc/x", "-..-etc-x" }, { "..", "song" }, { "", "song" },
        { "a\nb", "a-b" }, { ".hidden", "hidden" } };
    for (const Case& c : cases)
        EXPECT_EQ(KRSessionPackage::safeFileName(c.title, "song"), c.name) << c.title;
    // Cut at 200 bytes, never inside a character: a name of half a "ü" is no UTF-8.
    const std::string long_ = std::string(199, 'a') + "\xc3\xbc";
    EXPECT_EQ(KRSessionPackage::safeFileName(long_, "song"), std::string(199, 'a'));

    fs::path package, work;
    Error error;
    EXPECT_FALSE(KRSessionPackage::build(TestSupport::home() / "no-such-session", "Demo", package, work, &error));
    EXPECT_FALSE(fs::exists(package));

    // An unreadable file fails the package instead of leaving it out.
    if (::geteuid() != 0) {
        const fs::path session = TestSupport::home() / "Locked.vtpr";
        makeSessionFolder(session);
        ::chmod((session / "Tracks.json").c_str(), 0);
        EXPECT_FALSE(KRSessionPackage::build(session, "Locked", package, work, &error));
        EXPECT_FALSE(fs::exists(package));
    }
    // A package that cannot be written is reported and leaves nothing.
    const fs::path session = TestSupport::home() / "Demo2.vtpr";
    makeSessionFolder(session);
    // The parent folder does not exist, so the package cannot be created there.
    EXPECT_FALSE(KRSessionPackage::write(session, TestSupport::home() / "no-folder" / "x.vtq", &error));
    EXPECT_FALSE(fs::exists(TestSupport::home() / "no-folder" / "x.vtq"));
}
