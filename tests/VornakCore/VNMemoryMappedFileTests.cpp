/*
 * Tests VNMemoryMappedFile. map opens an existing file read-only or writable under a shared or an
 * exclusive lock. create makes a new zero-filled, locked file that is deleted on release while its
 * owner flag is set. mapRange gives a read-only window into an existing mapping. Locks are checked
 * in-process and through the flock command, a full disk is imitated with a file size limit in a
 * forked child, and uncached reads are compared with reads through the page cache.
 */
#include "TestSupport.h"
#include "VNMemoryMappedFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path writeFile(const fs::path& path, const std::string& content)
{
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // mapping.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

} // namespace

TEST(VNMemoryMappedFile, RefusesWhatCannotBeMapped)
{
    Error error;
    // A location that is not a file path is refused, and the exact message is checked.
    EXPECT_EQ(VNMemoryMappedFile::map("http://example.invalid/a.wav", true, &error), nullptr);
    EXPECT_EQ(error.description, "VNMemoryMappedFile can work only with file URLs");

    const fs::path empty = writeFile(TestSupport::home() / "empty.wav", "");
    EXPECT_EQ(VNMemoryMappedFile::map(empty, true, &error), nullptr);
    // Only the start of the message is checked; rfind at 0 tests the prefix.
    EXPECT_EQ(error.description.rfind("Can't map file " + empty.string() + " of 0 bytes", 0), 0u) << error.description;

    EXPECT_EQ(VNMemoryMappedFile::map(TestSupport::home() / "missing.wav", true, &error), nullptr);
    EXPECT_EQ(error.description, "Can't open file " + (TestSupport::home() / "missing.wav").string() + " to map as RO");
}

TEST(VNMemoryMappedFile, ReadOnlyMappingReadsTheFileAndCannotBeWritten)
{
    const fs::path path = writeFile(TestSupport::home() / "a.bin", "hello, mapping");
    // The second argument, true, asks for a read-only mapping; the writable one later passes
    // false.
    auto file = VNMemoryMappedFile::map(path, true);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->length(), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->bytes()), 14), "hello, mapping");
    EXPECT_EQ(file->mutableBytes(), nullptr);
    EXPECT_EQ(file->URL(), path);
    EXPECT_FALSE(file->owner());
    file.reset();
    // Releasing a mapping made by map leaves its file in place, since owner is false.
    EXPECT_TRUE(fs::exists(path)); // never deleted without the owner flag

    auto window = VNMemoryMappedFile::map(path, false);
    ASSERT_NE(window, nullptr);
    window->mutableBytes()[0] = 'J';
    // flush runs before release, so the write is in the file when it is read back through a
    // stream.
    window->flush();
    window.reset();
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Jello, mapping");
}

TEST(VNMemoryMappedFile, LocksKeepWritersApart)
{
    const fs::path path = writeFile(TestSupport::home() / "locked.wav", std::string(4096, 'x'));
    {
        auto reader = VNMemoryMappedFile::map(path, true);
        auto secondReader = VNMemoryMappedFile::map(path, true);
        ASSERT_NE(reader, nullptr);
        EXPECT_NE(secondReader, nullptr) << "shared locks go together";
        EXPECT_EQ(VNMemoryMappedFile::map(path, false), nullptr) << "a writer must not map a file being read";
    }
    auto writer = VNMemoryMappedFile::map(path, false);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(VNMemoryMappedFile::map(path, false), nullptr);
    EXPECT_EQ(VNMemoryMappedFile::map(path, true), nullptr);
    // Another process cannot take the lock either, and is not made to wait.
    EXPECT_EQ(TestSupport::run("flock --nonblock --exclusive '" + path.string() + "' true"), 1);
    EXPECT_EQ(TestSupport::run("flock --nonblock --shared '" + path.string() + "' true"), 1);
    writer.reset();
    EXPECT_EQ(TestSupport::run("flock --nonblock --exclusive '" + path.string() + "' true"), 0);
}

TEST(VNMemoryMappedFile, CreatedFileIsZeroedLockedAndDeletedOnRelease)
{
    const fs::path path = TestSupport::home() / "take.0.wav";
    auto file = VNMemoryMappedFile::create(100, path);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->owner());
    EXPECT_EQ(fs::file_size(path), 100u);
    for (uint64_t i = 0; i < 100; ++i)
        ASSERT_EQ(file->bytes()[i], 0);
    EXPECT_NE(file->mutableBytes(), nullptr);
    // The created file is locked exclusively, so even a shared lock from another process fails.
    EXPECT_EQ(TestSupport::run("flock --nonblock --shared '" + path.string() + "' true"), 1);
    // The blocks are reserved, not a sparse hole that could fault later.
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // st_blocks counts 512-byte units, so at least 100 bytes must really be allocated on disk.
    EXPECT_GE(uint64_t(info.st_blocks) * 512, 100u);
    file.reset();
    // owner is true after create, so release deletes the file.
    EXPECT_FALSE(fs::exists(path));

    auto kept = VNMemoryMappedFile::create(100, path);
    ASSERT_NE(kept, nullptr);
    kept->mutableBytes()[99] = 7;
    // Clearing owner keeps the file after release, and flush writes byte 99 out first.
    kept->setOwner(false);
    kept->flush();
    kept.reset();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 100u);
}

TEST(VNMemoryMappedFile, CreationNeverTakesOverAnExistingName)
{
    const fs::path existing = writeFile(TestSupport::home() / "user.wav", "keep me");
    // create refuses an existing name instead of truncating it.
    EXPECT_EQ(VNMemoryMappedFile::create(100, existing), nullptr);
    EXPECT_EQ(fs::file_size(existing), 7u) << "a failed creation must not touch or delete the file";

    const fs::path target = TestSupport::home() / "elsewhere.wav";
    const fs::path link = TestSupport::home() / "planted.wav";
    fs::create_symlink(target, link);
    // A symbolic link at the name is refused too, and its missing target must not be created
    // through it.
    EXPECT_EQ(VNMemoryMappedFile::create(100, link), nullptr);
    EXPECT_FALSE(fs::exists(target));
}

TEST(VNMemoryMappedFile, FullDiskFailsAtCreationNotWhileWriting)
{
    // RLIMIT_FSIZE stands in for a full disk, in a child so the limit stays there.
    const fs::path path = TestSupport::home() / "big.wav";
    // The limit is set in a forked child, so the test process itself keeps writing without it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes writes past the limit fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // Against a 64 KiB limit, creating an 8 MiB file cannot reserve its blocks.
        rlimit limit { 64 * 1024, 64 * 1024 };
        setrlimit(RLIMIT_FSIZE, &limit);
        auto file = VNMemoryMappedFile::create(8 * 1024 * 1024, path);
        // _exit skips the test framework's teardown in the child. Exit status 0 means create
        // returned nullptr and left no file behind.
        _exit(file == nullptr && access(path.c_str(), F_OK) != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // If the child was killed by a signal, the status is reported and the test stops.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of a signal: " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "creation must fail cleanly and leave no file";
}

TEST(VNMemoryMappedFile, RangeMappingIsAReadOnlyWindow)
{
    const long page = sysconf(_SC_PAGESIZE);
    std::string content(size_t(page) * 2, 'a');
    // WXYZ sits at the start of the second page, the page-aligned offset the window uses.
    content.replace(size_t(page), 4, "WXYZ");
    const fs::path path = writeFile(TestSupport::home() / "two-pages.bin", content);
    auto file = VNMemoryMappedFile::map(path, true);
    ASSERT_NE(file, nullptr);

    auto window = VNMemoryMappedFile::mapRange(*file, uint64_t(page), 4);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window->bytes()), 4), "WXYZ");
    EXPECT_TRUE(window->readonly());
    EXPECT_TRUE(window->URL().empty());
    EXPECT_EQ(window->length(), 4u);

    // A start of 1 is not a page boundary, so the window is refused.
    EXPECT_EQ(VNMemoryMappedFile::mapRange(*file, 1, 4), nullptr) << "unaligned start";
    // A page plus one byte from the second page's start runs one byte past the two-page file.
    EXPECT_EQ(VNMemoryMappedFile::mapRange(*file, uint64_t(page), uint64_t(page) + 1), nullptr) << "past the end";
    file.reset();
    // The window keeps its own mapping, so it stays readable after the file object is released.
    EXPECT_EQ(window->bytes()[3], 'Z') << "the window outlives the file object";
}

// Reads that bypass the page cache give the file's bytes up to its end, from a read-only
// mapping only (a writable one and a window refuse), and say so when the file system
// refuses one (here: a part at an unaligned address); reads through the cache, which
// the reader then goes back to, give the same bytes.
TEST(VNMemoryMappedFile, UncachedReadsGiveTheFilesBytesWhereTheyAreAllowed)
{
    constexpr uint64_t kBlock = 64 * 1024;
    // The content is three 64 KiB blocks plus 1234 bytes, so the last block is partial.
    std::string content(size_t(3 * kBlock + 1234), '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 4096);
    const fs::path path = writeFile(TestSupport::home() / "uncached.bin", content);
    auto file = VNMemoryMappedFile::map(path, true);
    ASSERT_NE(file, nullptr);

    // The last two blocks, the last one reaching past the file's end.
    constexpr uint64_t kAlign = VNMemoryMappedFile::kUncachedAlignment;
    // Uncached reads need aligned memory, hence aligned_alloc with kUncachedAlignment.
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kAlign, 3 * kBlock));
    ASSERT_NE(buffer, nullptr);
    const iovec whole[2] = { { buffer, kBlock }, { buffer + kBlock, kBlock } };
    const int descriptor = file->openUncached();
    ASSERT_GE(descriptor, 0) << path;
    // The 0xEE fill shows which bytes the read actually wrote.
    std::memset(buffer, 0xEE, 2 * kBlock);
    // From offset 2 * kBlock the request is 128 KiB, but only 64 KiB + 1234 bytes remain. The
    // uncached read still succeeds, and only those bytes are compared.
    EXPECT_TRUE(file->readUncached(descriptor, 2 * kBlock, whole, 2));
    EXPECT_EQ(std::memcmp(buffer, content.data() + 2 * kBlock, kBlock + 1234), 0);
    const iovec unaligned[1] = { { buffer + 1, kBlock } };
    // buffer + 1 is misaligned, so the file system refuses the uncached read.
    EXPECT_FALSE(file->readUncached(descriptor, 0, unaligned, 1)) << "the file system refused it";
    close(descriptor);

    // Through the page cache, exactly the file's bytes.
    std::memset(buffer, 0xEE, 2 * kBlock);
    const iovec exact[2] = { { buffer, kBlock }, { buffer + kBlock, 1234 } };
    // Through the cache, the lengths match the file exactly: 64 KiB + 1234 bytes from offset 2 *
    // kBlock end at the file's last byte.
    EXPECT_TRUE(file->read(2 * kBlock, exact, 2));
    EXPECT_EQ(std::memcmp(buffer, content.data() + 2 * kBlock, kBlock + 1234), 0);
    // The full 128 KiB request runs past the end, which the cached read refuses.
    EXPECT_FALSE(file->read(2 * kBlock, whole, 2)) << "past the end";
    std::free(buffer);

    auto window = VNMemoryMappedFile::mapRange(*file, kBlock, kBlock);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->openUncached(), -1) << "a window";
    file.reset();
    // Both mappings are released first, so their shared locks do not block the writable map.
    window.reset();
    auto writable = VNMemoryMappedFile::map(path, false);
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(writable->openUncached(), -1) << "a writable mapping: its newest bytes may be in memory only";
}
