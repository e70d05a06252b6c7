/*
 * Tests TarManager::tar and TarManager::untar against GNU tar in both directions, checking that
 * archives round-trip byte for byte. It then feeds untar hand-built ustar, GNU and pax archives
 * and checks which it accepts and which error domain and code it reports. Helpers in the anonymous
 * namespace build sample trees, raw 512-byte header blocks with valid checksums, and pax records.
 * Other helpers list or diff results through the tar and diff commands run by TestSupport::run.
 * Each test writes its fixtures under TestSupport::home() before calling tar or untar.
 */
#include "TarManager.h"
#include "TestSupport.h"
#include "VNDiskSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using TestSupport::readFile;

void writeFile(const fs::path& path, const std::string& bytes)
{
    // Parent folders are made first, so callers can write a deep path such as kit/deeper/big.wav
    // in one call.
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before any later read.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(size_t count, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so a failing comparison can be reproduced.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = char(generator() & 0xFF);
    return bytes;
}

// Single quotes keep spaces in a path from splitting it into several shell arguments.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Sizes around the block boundary, a two-block file and one of many blocks.
void makeSampleTree(const fs::path& root)
{
    // An empty folder checks that folders holding no files still get an entry.
    fs::create_directories(root / "empty");
    // Sizes 0, 1, 511 and 512 test padding: 511 bytes need one padding byte, and 512 bytes fill a
    // block exactly and need none.
    writeFile(root / "zero.bin", "");
    writeFile(root / "one.txt", "x");
    writeFile(root / "kit" / "511.bin", randomBytes(511, 1));
    writeFile(root / "kit" / "512.bin", randomBytes(512, 2));
    // The 1000-byte file spans two blocks with 24 padding bytes. The 100003-byte file spans 196
    // blocks, the last holding 163 bytes.
    writeFile(root / "kit" / "deeper" / "1000.bin", randomBytes(1000, 3));
    writeFile(root / "kit" / "deeper" / "big.wav", randomBytes(100003, 4));
}

// Differences between two trees, as `diff -r` prints them; empty when identical.
std::string treeDifferences(const fs::path& a, const fs::path& b)
{
    std::string output;
    // Stderr is merged into the output, so a diff error message also makes the result non-empty;
    // the exit status is ignored.
    TestSupport::run("diff -r " + quoted(a) + " " + quoted(b) + " 2>&1", &output);
    return output;
}

// Sets the checksum of the header block that begins entry.
void checksum(std::string& entry)
{
    // While the sum is taken, the checksum field at offset 148 counts as eight spaces, as ustar
    // requires.
    std::memset(entry.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(entry[i]);
    // Six octal digits and a NUL fill bytes 148 to 154, and byte 155 keeps its space. For example,
    // a sum of 3000 is written as 005670.
    std::snprintf(entry.data() + 148, 7, "%06o", sum);
}

// One ustar header block with a valid checksum.
std::string header(const std::string& name, char type, uint64_t size, const std::string& link = "")
{
    // Name at 0 (100 bytes), mode at 100, size at 124 as eleven octal digits, type at 156, link
    // target at 157, magic at 257; longer names are cut.
    std::string block(512, '\0');
    std::memcpy(block.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(block.data() + 100, 8, "%07o", 0644);
    std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    block[156] = type;
    std::memcpy(block.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
    // The ustar magic and version "00" are set, while the prefix field and the owner and time
    // fields stay zero.
    std::memcpy(block.data() + 257,
        "ustar\0"
        "00",
        8);
    checksum(block);
    return block;
}

// Rounds data up to a whole block: 1000 bytes gain 24 zeros to reach 1024, and 0 or 512 bytes gain
// none because of the outer modulo.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

std::string fileEntry(const std::string& name, const std::string& data)
{
    return header(name, '0', data.size()) + padded(data);
}

// A pax extended header ('x') holding one record per key and value.
std::string paxEntry(const std::vector<std::pair<std::string, std::string>>& records)
{
    std::string data;
    for (const auto& [key, value] : records) {
        const std::string body = " " + key + "=" + value + "\n";
        // A record's length counts its own digits. For key size and value 5, the body " size=5\n"
        // has 8 bytes, and 9 with its one digit gives 9. A 150-character path has a 157-byte body
        // and settles at 160.
        size_t length = body.size() + 1;
        while (std::to_string(length).size() + body.size() != length)
            ++length;
        data += std::to_string(length) + body;
    }
    // The records apply to the header that follows, as the pax path and size case shows by naming
    // a file whose header says cut-name.
    return header("PaxHeaders/x", 'x', data.size()) + padded(data);
}

std::vector<std::string> listedNames(const fs::path& archive)
{
    std::string listing;
    // A failing listing is reported, but the parsed names are still returned so callers can check
    // them too.
    EXPECT_EQ(TestSupport::run("tar -tf " + quoted(archive) + " 2>&1", &listing), 0) << listing;
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // GNU tar lists folders with a trailing slash. Stripping it lets folder and file names
        // compare alike, while a lone "/" is kept.
        while (line.size() > 1 && line.back() == '/')
            line.pop_back();
        names.push_back(line);
    }
    return names;
}

} // namespace

TEST(TarManager, GnuTarExtractsWhatWeWriteByteForByte)
{
    const fs::path home = TestSupport::home();
    makeSampleTree(home / "vnloop");
    const fs::path archive = home / "loop.tar";
    Error error;
    // tar packs the folder under its own name, so every listed name must begin with vnloop.
    ASSERT_TRUE(TarManager::tar((home / "vnloop").string(), archive.string(), &error)) << error.description;

    // Folders first, the packed folder itself leading; every name under it.
    const std::vector<std::string> names = listedNames(archive);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "vnloop");
    const std::vector<std::string> folders = { "vnloop", "vnloop/empty", "vnloop/kit", "vnloop/kit/deeper" };
    // A name may be a folder only in the first four slots, so a folder listed after any file fails
    // at its index.
    for (size_t i = 0; i < names.size(); ++i) {
        const bool isFolder = std::find(folders.begin(), folders.end(), names[i]) != folders.end();
        EXPECT_EQ(isFolder, i < folders.size()) << names[i] << " at " << i;
        EXPECT_TRUE(names[i] == "vnloop" || names[i].rfind("vnloop/", 0) == 0) << names[i];
    }
    // The six files are zero.bin, one.txt, the two kit files and the two deeper files.
    EXPECT_EQ(names.size(), folders.size() + 6);

    fs::create_directories(home / "gnu");
    std::string output;
    ASSERT_EQ(TestSupport::run("tar -xf " + quoted(archive) + " -C " + quoted(home / "gnu") + " 2>&1", &output), 0)
        << output;
    // Empty output means GNU tar accepted every header, checksum and padding without a warning.
    EXPECT_EQ(output, "") << "GNU tar warned";
    // An empty diff also requires the empty folder and the zero-byte file to come back.
    EXPECT_EQ(treeDifferences(home / "vnloop", home / "gnu" / "vnloop"), "");

    // Our own reader gives the same tree back.
    fs::create_directories(home / "ours");
    ASSERT_TRUE(TarManager::untar(archive.string(), (home / "ours").string(), &error)) << error.description;
    EXPECT_EQ(treeDifferences(home / "vnloop", home / "ours" / "vnloop"), "");
}

TEST(TarManager, SkipRootPacksTheContentsOnly)
{
    const fs::path home = TestSupport::home();
    makeSampleTree(home / "vnloop");
    const fs::path archive = home / "contents.tar";
    // Passing nullptr skips error reporting. The fourth argument, true, leaves out the packed
    // folder's own entry.
    ASSERT_TRUE(TarManager::tar((home / "vnloop").string(), archive.string(), nullptr, true));
    for (const std::string& name : listedNames(archive))
        EXPECT_NE(name.rfind("vnloop", 0), 0u) << name;

    fs::create_directories(home / "out");
    ASSERT_EQ(TestSupport::run("tar -xf " + quoted(archive) + " -C " + quoted(home / "out")), 0);
    // The contents land directly in out, so out is compared with the source folder itself.
    EXPECT_EQ(treeDifferences(home / "vnloop", home / "out"), "");
}

TEST(TarManager, PacksALoneFileUnderItsName)
{
    const fs::path home = TestSupport::home();
    writeFile(home / "take.wav", randomBytes(700, 5));
    // A lone file is listed under its own name whether or not the root is skipped.
    for (bool skipRoot : { false, true }) {
        const fs::path archive = home / "single.tar";
        ASSERT_TRUE(TarManager::tar((home / "take.wav").string(), archive.string(), nullptr, skipRoot));
        EXPECT_EQ(listedNames(archive), std::vector<std::string> { "take.wav" });
    }
}

TEST(TarManager, SymbolicLinksAreLeftOutOfArchives)
{
    const fs::path home = TestSupport::home();
    writeFile(home / "src" / "real.txt", "real");
    fs::create_symlink("/etc", home / "src" / "outside");
    // One link points outside the tree and one inside; both must be absent, so links are left out
    // whatever their target.
    fs::create_symlink("real.txt", home / "src" / "alias");
    const fs::path archive = home / "links.tar";
    ASSERT_TRUE(TarManager::tar((home / "src").string(), archive.string()));
    EXPECT_EQ(listedNames(archive), (std::vector<std::string> { "src", "src/real.txt" }));
}

TEST(TarManager, RefusesPathsTooLongForAnEntryAndKeepsTheOldArchive)
{
    const fs::path home = TestSupport::home();
    // The file name alone is 120 bytes, more than the 100-byte ustar name field holds, and a
    // single name cannot be split into the prefix field.
    writeFile(home / "src" / std::string(120, 'n'), "data");
    // An archive already at the destination must survive the failed write unchanged.
    writeFile(home / "out.tar", "previous");
    Error error;
    EXPECT_FALSE(TarManager::tar((home / "src").string(), (home / "out.tar").string(), &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENAMETOOLONG);
    EXPECT_EQ(readFile(home / "out.tar"), "previous");
    // Only src and out.tar may remain in home, so any temporary file made during the attempt must
    // be gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 2) << "a temporary file stayed";
}

TEST(TarManager, ArchiveThatCannotBeCreatedGivesCode13)
{
    const fs::path home = TestSupport::home();
    writeFile(home / "a.txt", "a");
    Error error;
    // The folder named missing does not exist, so the archive cannot be opened for writing.
    EXPECT_FALSE(TarManager::tar((home / "a.txt").string(), (home / "missing" / "a.tar").string(), &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, 13);
}

// GNU tar's own formats: ustar (long paths split into its prefix field), GNU (long
// names in 'L' entries) and POSIX pax (names and link targets in 'x' records); a
// symbolic link inside the tree is skipped.
TEST(TarManager, ReadsWhatGnuTarWrites)
{
    for (const std::string format : { "ustar", "gnu", "pax" }) {
        SCOPED_TRACE(format);
        // Each format gets its own folder, so the three runs share no files.
        const fs::path home = TestSupport::home() / format;
        const fs::path tree = home / "tree";
        makeSampleTree(tree);
        // The path tree/ + 121 + / + 84 characters is 211 bytes. Ustar must therefore split it
        // between its prefix and name fields.
        const std::string longFolder = std::string(60, 'f') + "/" + std::string(60, 'g');
        writeFile(tree / longFolder / (std::string(80, 'h') + ".wav"), randomBytes(2000, 6));
        fs::create_symlink("one.txt", tree / "link-to-one");
        // A single 154-character name fits no ustar field, so only the gnu and pax runs add it.
        if (format != "ustar") { // a single name longer than a ustar header holds
            writeFile(tree / "kit" / (std::string(150, 'n') + ".wav"), randomBytes(700, 8));
            // The long target pushes past the 100-byte link field, so gnu and pax must carry it in
            // their own extended entries.
            fs::create_symlink(std::string(150, 'n') + ".wav", tree / "kit" / "link-to-long");
        }
        const fs::path archive = home / "gnu.tar";
        std::string output;
        ASSERT_EQ(TestSupport::run(std::string("tar --format=") + format + " -cf " + quoted(archive) + " -C "
                          + quoted(home) + " tree 2>&1",
                      &output),
            0)
            << output;

        fs::create_directories(home / "out");
        Error error;
        ASSERT_TRUE(TarManager::untar(archive.string(), (home / "out").string(), &error)) << error.description;
        // The links are removed from the source before the diff, because untar skips symbolic
        // links and the unpacked tree has none.
        fs::remove(tree / "link-to-one");
        fs::remove(tree / "kit" / "link-to-long");
        EXPECT_EQ(treeDifferences(tree, home / "out" / "tree"), "");
    }
}

// One untar case. It holds the archive bytes and whether untar should succeed. It also holds the
// expected error domain and code on failure, and the files that must exist afterwards with their
// contents.
struct UntarCase {
    const char* what;
    std::string archive;
    bool succeeds;
    const char* domain;
    int code;
    std::vector<std::pair<std::string, std::string>> files; // expected afterwards (path, contents)
};

TEST(TarManager, UnpacksOrRefusesArchives)
{
    const std::string data1000 = randomBytes(1000, 7);
    // The header claims 1000 bytes, but only the first 512 follow.
    const std::string twoBlocks = header("two.bin", '0', 1000) + data1000.substr(0, 512);
    std::string badChecksum = fileEntry("a.txt", "a");
    // Changing a name byte after the checksum was computed leaves the checksum stale.
    badChecksum[0] = 'b';
    std::string badSize = header("a.txt", '0', 1);
    // An x among the eleven size digits is not octal.
    std::memcpy(badSize.data() + 124, "0000000001x", 11);
    std::string noChecksum = fileEntry("old.txt", "old");
    // A zeroed checksum field stands for archives written without checksums, which untar must
    // still accept.
    std::memset(noChecksum.data() + 148, 0, 8);
    std::string noMagic = fileEntry("v7.txt", "v7"); // old archives: no magic, prefix bytes unused
    // Magic and version are zeroed and the checksum recomputed, so only the missing magic differs.
    std::memset(noMagic.data() + 257, 0, 8);
    checksum(noMagic);
    // At 150 bytes this name cannot fit the name field, so it must arrive through a pax path
    // record or a GNU long name entry.
    const std::string longName = std::string(150, 'l');
    const char* posix = kPOSIXErrorDomain;
    const char* cocoa = kCocoaErrorDomain;

    // Climbing or absolute names and links give POSIX code 22, and a missing parent folder gives
    // 17. Malformed, truncated or dangling entries give Cocoa code 259. A pax size of 5 overrides
    // the header's 0, and an unused mtime record is accepted. Trailing zero blocks end the
    // archive, and a GNU long name's stated size includes its NUL.
    const std::vector<UntarCase> cases = {
        { "empty archive", "", true, "", 0, {} },
        { "short zero tail", std::string(100, '\0'), true, "", 0, {} },
        { "1000-byte file", fileEntry("f.bin", data1000), true, "", 0, { { "f.bin", data1000 } } },
        { "folder then file", header("d", '5', 0) + fileEntry("d/f", "in d"), true, "", 0, { { "d/f", "in d" } } },
        { "archive without checksums", noChecksum, true, "", 0, { { "old.txt", "old" } } },
        { "archive without magic", noMagic, true, "", 0, { { "v7.txt", "v7" } } },
        { "link and pax global header skipped with their data",
            header("ln", '2', 0, "f") + header("GlobalHead", 'g', 30) + padded(std::string(30, 'p'))
                + fileEntry("f", "after"),
            true, "", 0, { { "f", "after" } } },
        { "pax path and size",
            paxEntry({ { "mtime", "1.5" }, { "path", longName }, { "size", "5" } }) + header("cut-name", '0', 0)
                + padded("hello") + fileEntry("next", "n"),
            true, "", 0, { { longName, "hello" }, { "next", "n" } } },
        { "pax path that climbs", paxEntry({ { "path", "../escaped" } }) + fileEntry("fine", "x"), false, posix, 22,
            {} },
        { "pax link path out", paxEntry({ { "linkpath", "../../etc/passwd" } }) + header("ln", '2', 0, "f"), false,
            posix, 22, {} },
        { "malformed pax record", header("PaxHeaders/x", 'x', 5) + padded("junk\n") + fileEntry("f", "x"), false, cocoa,
            259, {} },
        { "pax header at the end", paxEntry({ { "path", "lost" } }), false, cocoa, 259, {} },
        { "old-style regular file and folder",
            header("d/", '\0', 0) + header("d/v7.bin", '\0', 1000) + padded(data1000), true, "", 0,
            { { "d/v7.bin", data1000 } } },
        { "GNU long name",
            header("././@LongLink", 'L', longName.size() + 1) + padded(longName + '\0') + fileEntry("short", "long"),
            true, "", 0, { { longName, "long" } } },
        { "end-of-archive blocks", fileEntry("f", "x") + std::string(10240, '\0'), true, "", 0, { { "f", "x" } } },
        { "truncated header", fileEntry("f", "x") + "garbage", false, cocoa, 259, { { "f", "x" } } },
        { "truncated data", twoBlocks, false, cocoa, 259, {} },
        { "skipped entry past the end", header("ln", 'x', 4096) + padded("p"), false, cocoa, 259, {} },
        { "checksum mismatch", badChecksum, false, cocoa, 259, {} },
        { "bad size field", badSize, false, cocoa, 259, {} },
        { "long name without entry", header("././@LongLink", 'L', 4) + padded("abc"), false, cocoa, 259, {} },
        { "missing parent folder", fileEntry("nofolder/f", "x"), false, posix, 17, {} },
        { "parent climb", fileEntry("../escaped", "x"), false, posix, 22, {} },
        { "climb and return", fileEntry("d/../escaped", "x"), false, posix, 22, {} },
        { "absolute name", fileEntry("/tmp/escaped", "x"), false, posix, 22, {} },
        { "absolute folder", header("/tmp/escaped-folder", '5', 0), false, posix, 22, {} },
        { "symbolic link out", header("ln", '2', 0, "../../etc/passwd"), false, posix, 22, {} },
        { "symbolic link to an absolute path", header("ln", '2', 0, "/etc"), false, posix, 22, {} },
        { "hard link out", header("ln", '1', 0, "../x"), false, posix, 22, {} },
        { "link inside a folder pointing up but inside",
            header("d", '5', 0) + header("d/ln", '2', 0, "../f") + fileEntry("f", "ok"), true, "", 0,
            { { "f", "ok" } } },
        { "files before a failure stay", fileEntry("first", "1") + fileEntry("../second", "2"), false, posix, 22,
            { { "first", "1" } } },
    };

    int index = 0;
    for (const UntarCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own numbered folder, so one case's files cannot satisfy another's.
        const fs::path root = TestSupport::home() / std::to_string(index++);
        // Nesting the destination two levels down lets a name such as ../escaped land inside root,
        // where the count below catches it.
        const fs::path destination = root / "a" / "b" / "out";
        fs::create_directories(destination);
        writeFile(root / "in.tar", c.archive);
        Error error;
        EXPECT_EQ(TarManager::untar((root / "in.tar").string(), destination.string(), &error), c.succeeds);
        if (!c.succeeds) {
            // Domain and code are checked only for failing cases. The file list is checked either
            // way, so files written before a failure are verified too.
            EXPECT_EQ(error.domain, c.domain);
            EXPECT_EQ(error.code, c.code) << error.description;
            EXPECT_FALSE(error.description.empty());
        }
        for (const auto& [path, contents] : c.files)
            EXPECT_EQ(readFile(destination / path), contents) << path;
        // Nothing lands beside the destination.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "a" / "b"), fs::directory_iterator()), 1);
        // Absolute names must not reach /tmp either.
        EXPECT_FALSE(fs::exists("/tmp/escaped"));
    }
}

// An archive from outside unpacks only what the caller wants, within its caps and what
// the disk can spare, each refused before the entry is written, with progress to its end.
TEST(TarManager, UnpacksOnlyWhatIsWantedWithinItsCaps)
{
    const fs::path root = TestSupport::home();
    // The archive holds five entries: the loop folder, keep.wav (3000 bytes), junk.bin (5000
    // bytes), the sub folder, and other.wav (700 bytes) named with a leading ./.
    const std::string archive = header("loop", '5', 0) + fileEntry("loop/keep.wav", std::string(3000, 'k'))
        + fileEntry("loop/junk.bin", std::string(5000, 'j')) + header("loop/sub", '5', 0)
        + fileEntry("./loop/other.wav", std::string(700, 'o'));
    writeFile(root / "in.tar", archive);
    // Each call starts from an empty folder, so one run's output cannot carry into the next.
    auto untar = [&](const std::string& folder, const TarManager::Options& options, Error& error) {
        fs::remove_all(root / folder);
        fs::create_directories(root / folder);
        return TarManager::untar((root / "in.tar").string(), (root / folder).string(), &error, options);
    };
    TarManager::Options options;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // The filter keeps loop and the .wav files, so junk.bin and loop/sub are skipped.
    options.wanted = [](const std::string& name) { return name == "loop" || name.ends_with(".wav"); };
    options.progress = [&](uint64_t read, uint64_t total) { progress.emplace_back(read, total); };
    // The caps equal what the wanted entries need: 3000 + 700 = 3700 bytes and three entries. This
    // run passes only if skipped entries count toward neither cap.
    options.maxTotalBytes = 3700;
    options.maxEntries = 3;
    Error error;
    ASSERT_TRUE(untar("wanted", options, error)) << error.description;
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(root / "wanted"))
        made.push_back(entry.path().lexically_relative(root / "wanted").string());
    std::sort(made.begin(), made.end());
    // other.wav lands under loop even though its name starts with ./.
    EXPECT_EQ(made, (std::vector<std::string> { "loop", "loop/keep.wav", "loop/other.wav" }));
    ASSERT_FALSE(progress.empty());
    // Sorted pairs mean the bytes read never go backwards. The final total is the archive's full
    // length.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back().second, archive.size());

    struct Cap {
        const char* what;
        uint64_t bytes;
        uint64_t entries;
    };
    // A 3699-byte cap fails at other.wav, since 3000 + 700 exceeds it. A two-entry cap fails at
    // other.wav as the third wanted entry.
    for (const Cap& cap : { Cap { "bytes", 3699, 3 }, Cap { "entries", 3700, 2 } }) {
        SCOPED_TRACE(cap.what);
        options.maxTotalBytes = cap.bytes;
        options.maxEntries = cap.entries;
        EXPECT_FALSE(untar("capped", options, error));
        EXPECT_EQ(error.domain, kPOSIXErrorDomain);
        EXPECT_EQ(error.code, EFBIG) << error.description;
        // keep.wav may already exist, but other.wav must be refused before any of it is written.
        EXPECT_FALSE(fs::exists(root / "capped" / "loop" / "other.wav")) << "refused before it is written";
    }

    // An entry stating more than the disk holds (the archive is sparse: it takes no room).
    const uint64_t huge = 2 * *VNFreeBytes(root) + (uint64_t(1) << 30);
    // The pax size record overrides the header's size of 0, so the entry claims huge bytes.
    std::string sparse = paxEntry({ { "size", std::to_string(huge) } }) + header("huge.bin", '0', 0);
    writeFile(root / "sparse.tar", sparse);
    // Extending the file leaves a hole covering the stated data and the end blocks. The archive is
    // full length yet takes no room, so the refusal must come from the space check rather than
    // from truncation.
    fs::resize_file(root / "sparse.tar", sparse.size() + huge + 1024);
    fs::create_directories(root / "disk");
    // Default options set no caps, so only the free space can stop this untar.
    EXPECT_FALSE(TarManager::untar((root / "sparse.tar").string(), (root / "disk").string(), &error, {}));
    EXPECT_EQ(error.code, ENOSPC) << error.description;
    EXPECT_TRUE(fs::is_empty(root / "disk"));
    // After the refusal, asking VNExpansionLimit for 1000 bytes still grants all of them.
    EXPECT_EQ(VNExpansionLimit(root, 1000), 1000u);
}

TEST(TarManager, CreationFailuresKeepCode17AndNameTheirCause)
{
    const fs::path root = TestSupport::home();
    // These paths make archive entries collide: a folder where a file is expected, and a file
    // where a folder is expected.
    fs::create_directories(root / "out" / "taken-folder");
    writeFile(root / "out" / "taken-file", "mine");
    struct Case {
        std::string archive;
        int code;
        int cause;
    } cases[] = {
        { fileEntry("nofolder/f", "x"), 17, ENOENT },
        { fileEntry("taken-folder", "x"), 17, EISDIR },
        { header("taken-file", '5', 0), 0, ENOTDIR },
    };
    // A code of 0 marks a case whose error code is not checked; only its cause text is.
    for (const Case& c : cases) {
        writeFile(root / "in.tar", c.archive);
        Error error;
        EXPECT_FALSE(TarManager::untar((root / "in.tar").string(), (root / "out").string(), &error));
        if (c.code) {
            EXPECT_EQ(error.code, c.code);
        }
        // The description must contain the system message for the underlying cause, so the code
        // stays 17 while the cause is still named.
        EXPECT_NE(error.description.find(std::strerror(c.cause)), std::string::npos) << error.description;
    }
    // A folder entry over an existing file must leave that file's contents alone.
    EXPECT_EQ(readFile(root / "out" / "taken-file"), "mine");
}

TEST(TarManager, MissingArchiveGivesCode13)
{
    Error error;
    // none.tar does not exist, so the archive cannot be opened.
    EXPECT_FALSE(TarManager::untar((TestSupport::home() / "none.tar").string(), TestSupport::home().string(), &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, 13);
}
