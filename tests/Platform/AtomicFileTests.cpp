#include "AtomicFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

size_t filesIn(const fs::path& folder)
{
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The descriptors of this process open on a file that was removed, by its old name.
size_t openRemovedFiles(const fs::path& name)
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        count += !ec && target.string() == name.string() + " (deleted)";
    }
    return count;
}

} // namespace

// The file a commit replaced stays open, its blocks not yet freed, only as long as the
// replacement lasts: the caller decides when, and nothing is held after.
TEST(AtomicFile, TheReplacedFileIsLetGoWithTheReplacement)
{
    const fs::path file = TestSupport::home() / "Export.wav";
    ASSERT_TRUE(writeFileAtomically(file, "the previous export"));
    {
        AtomicFileReplacement replacement(file);
        ASSERT_TRUE(replacement.create());
        ASSERT_TRUE(writeAll(replacement.fd(), "the new export"));
        ASSERT_TRUE(replacement.commit());
        std::string contents;
        ASSERT_TRUE(readWholeFile(file, contents));
        EXPECT_EQ(contents, "the new export");
        EXPECT_EQ(openRemovedFiles(file), 1u);
    }
    EXPECT_EQ(openRemovedFiles(file), 0u);
    ASSERT_TRUE(writeFileAtomically(file, "once more"));
    EXPECT_EQ(openRemovedFiles(file), 0u) << "a replacement made and committed in one call holds nothing after";
}

TEST(AtomicFile, ReplacesContentsAndKeepsTheMode)
{
    const fs::path file = TestSupport::home() / "Session.json";
    ASSERT_TRUE(writeFileAtomically(file, "first"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(writeFileAtomically(file, "second, longer"));
    std::string contents;
    ASSERT_TRUE(readWholeFile(file, contents));
    EXPECT_EQ(contents, "second, longer");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(filesIn(TestSupport::home()), 1u) << "a temporary file was left behind";
}

// A write cut short (here by the file-size limit, as a full disk would) must leave
// the old file whole and no temporary file behind.
TEST(AtomicFile, AnInterruptedWriteLeavesTheOldFileWhole)
{
    const fs::path file = TestSupport::home() / "Defaults.json";
    const std::string old = R"({"LastSessionURL": "file:///old"})";
    ASSERT_TRUE(writeFileAtomically(file, old));

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Error error;
    const bool written = writeFileAtomically(file, std::string(100000, 'x'), &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EFBIG);
    std::string contents;
    ASSERT_TRUE(readWholeFile(file, contents));
    EXPECT_EQ(contents, old);
    EXPECT_EQ(filesIn(TestSupport::home()), 1u);
}

TEST(AtomicFile, MissingFolderAndUnreadableFileReportPosixErrors)
{
    Error error;
    EXPECT_FALSE(writeFileAtomically(TestSupport::home() / "no" / "file", "x", &error));
    EXPECT_EQ(error.code, ENOENT);
    std::string contents;
    EXPECT_FALSE(readWholeFile(TestSupport::home(), contents, &error));
    EXPECT_EQ(error.code, EISDIR);
}
