/*
 * Tests VNZipArchive against archives built by TestSupport::makeZip from member tuples and against
 * the system unzip tool. unzip must extract into a destination exactly as unzip does, and entries
 * must list members with folder flags and uncompressed sizes. Archives that escape their folder,
 * exceed the limits, are damaged or cross links already in the destination must fail with an error
 * code. Such failures must leave no destination behind, and existing links must stay untouched.
 */
#include "TestSupport.h"
#include "VNZipArchive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

using TestSupport::listing;
using TestSupport::readFile;

namespace {

// Builds a zip from member tuples of name, bytes and mode (None for no mode) under the test home;
// an empty path is reported as a failure but still returned, so the caller fails when it uses it.
fs::path pythonZip(const std::string& name, const std::string& members, const std::string& compression = "ZIP_DEFLATED")
{
    const fs::path path = TestSupport::makeZip(TestSupport::home() / name, members, compression);
    EXPECT_FALSE(path.empty());
    return path;
}

} // namespace

TEST(VNZipArchive, UnpacksFoldersAndFilesAsUnzipDoes)
{
    // A folder with its own mode, a 70000-byte file, a file with no mode, and a file whose parent
    // folders exist only in its path.
    const fs::path archive = pythonZip("stems.zip",
        "('stems/', b'', 0o40755), ('stems/kick.wav', b'K' * 70000, 0o100644), ('Session.json', b'{}', None),"
        "('deep/er/x.txt', b'x', None)");
    const fs::path ours = TestSupport::home() / "ours";
    Error error;
    ASSERT_TRUE(VNZipArchive::unzip(archive, ours, &error)) << error.description;
    const fs::path theirs = TestSupport::home() / "theirs";
    // The system unzip extracts the same archive, so both listings and then every file's contents
    // can be compared.
    ASSERT_EQ(0, TestSupport::run("unzip -q '" + archive.string() + "' -d '" + theirs.string() + "'"));
    EXPECT_EQ(listing(theirs), listing(ours));
    EXPECT_EQ(std::string(70000, 'K'), readFile(ours / "stems" / "kick.wav"));
    EXPECT_EQ(0, TestSupport::run("diff -r '" + ours.string() + "' '" + theirs.string() + "'"));

    std::vector<VNZipArchive::Entry> entries;
    ASSERT_TRUE(VNZipArchive::entries(archive, entries));
    ASSERT_EQ(4u, entries.size());
    // Entries come in archive order: the folder first, then the kick file with its uncompressed
    // size of 70000.
    EXPECT_TRUE(entries[0].isFolder);
    EXPECT_EQ(70000u, entries[1].size);
}

// Each hostile archive is refused whole: nothing lands outside the destination, and
// the destination the unpacking made is gone again.
TEST(VNZipArchive, RefusesArchivesThatLeaveTheirFolderOrExplode)
{
    struct Case {
        const char* name;
        std::string members;
        int code;
    };
    // Path escapes, links and special files must give EINVAL, while going over a limit must give
    // EFBIG.
    const std::vector<Case> cases = {
        { "dotdot", "('ok.txt', b'fine', None), ('../escaped.txt', b'no', None)", EINVAL },
        { "inner-dotdot", "('a/../../escaped.txt', b'no', None)", EINVAL },
        { "absolute", "('/tmp/t2-absolute-escape.txt', b'no', None)", EINVAL },
        { "backslash", "('..\\\\escaped.txt', b'no', None)", EINVAL },
        { "drive", "('C:escaped.txt', b'no', None)", EINVAL },
        { "symlink", "('link', b'..', 0o120777), ('link/escaped.txt', b'no', None)", EINVAL },
        { "fifo", "('pipe', b'', 0o10644)", EINVAL },
        { "bomb", "('zeros.bin', b'\\0' * (3 << 20), None)", EFBIG },
        { "entries",
            ""
            "*[('f%d' % i, b'', None) for i in range(40)]",
            EFBIG },
    };
    VNZipArchive::Limits limits;
    // Limits of 2 MiB in total and 30 entries: the bomb's 3 MiB of zeros and the 40 empty entries
    // each exceed one of them, while the other cases stay well within both.
    limits.maxTotalBytes = 2 << 20;
    limits.maxEntries = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path box = TestSupport::home() / c.name;
        fs::create_directories(box);
        const fs::path archive = pythonZip(std::string(c.name) + ".zip", c.members);
        // The destination lies two folders deep inside box, so a refused unpacking must also
        // remove the folders it made; box itself must end up empty.
        const fs::path destination = box / "inside" / "destination";
        Error error;
        EXPECT_FALSE(VNZipArchive::unzip(archive, destination, &error, limits));
        EXPECT_EQ(c.code, error.code) << error.description;
        EXPECT_FALSE(error.description.empty());
        EXPECT_TRUE(listing(box).empty()) << listing(box).size();
        // These are the two places where escaping members would land.
        EXPECT_FALSE(fs::exists(TestSupport::home() / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/tmp/t2-absolute-escape.txt"));
    }
}

// A header that states less than the entry holds, a cut archive and a bad checksum
// stop the unpacking and leave nothing.
TEST(VNZipArchive, RefusesDamagedArchivesAndLeavesNothing)
{
    // Damaged archives are taken from the fuzz corpus in the source tree.
    const fs::path corpus = TestSupport::sourceDir() / "fuzz" / "corpus" / "Zip";
    for (const char* name : { "lying-size.zip", "truncated.zip" }) {
        SCOPED_TRACE(name);
        const fs::path destination = TestSupport::home() / name;
        Error error;
        EXPECT_FALSE(VNZipArchive::unzip(corpus / name, destination, &error));
        EXPECT_FALSE(fs::exists(destination));
    }

    // Stored without compression, so the data bytes appear verbatim in the file and can be changed
    // in place.
    std::string bytes = readFile(pythonZip("crc.zip", "('data.bin', b'abcdefgh' * 100, None)", "ZIP_STORED"));
    const size_t data = bytes.find("abcdefgh");
    ASSERT_NE(std::string::npos, data);
    // Changing one byte keeps every size valid but breaks the checksum, which must give error code
    // 259 and no destination.
    bytes[data + 3] = 'X';
    const fs::path broken = TestSupport::home() / "broken.zip";
    std::ofstream(broken, std::ios::binary) << bytes;
    Error error;
    EXPECT_FALSE(VNZipArchive::unzip(broken, TestSupport::home() / "crc", &error));
    EXPECT_EQ(259, error.code) << error.description;
    EXPECT_FALSE(fs::exists(TestSupport::home() / "crc"));
}

// A link already lying in the destination is never followed.
TEST(VNZipArchive, NeverWritesThroughALinkInTheDestination)
{
    const fs::path outside = TestSupport::home() / "outside";
    fs::create_directories(outside);
    const fs::path destination = TestSupport::home() / "destination";
    fs::create_directories(destination);
    // A folder link and a file link both lead outside; a member written under either name must
    // fail rather than follow it.
    fs::create_directory_symlink(outside, destination / "sub");
    fs::create_symlink(outside / "file.txt", destination / "file.txt");
    for (const char* member : { "('sub/x.txt', b'no', None)", "('file.txt', b'no', None)" }) {
        SCOPED_TRACE(member);
        Error error;
        EXPECT_FALSE(VNZipArchive::unzip(pythonZip("link.zip", member), destination, &error));
        // After each attempt outside stays empty and the folder link is still a link.
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_symlink(destination / "sub"));
    }
}
