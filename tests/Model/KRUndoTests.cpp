/*
 * Checks the undo holder. Each holder has its own undo manager and an undo folder named Undo Files
 * in the sandbox documents folder. createUndoFolder empties that folder without following links
 * and marks it with the backup attribute, and failures return false instead of aborting. The
 * helpers read the backup attribute and probe whether the test folder's file system keeps user
 * attributes, so attribute checks run only where they can hold.
 */
#include "AtomicFile.h"
#include "KRUndo.h"
#include "Sandbox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/xattr.h>

namespace fs = std::filesystem;

namespace {

std::string backupAttribute(const fs::path& item)
{
    char value[16] = {};
    // Reads at most 16 bytes; a missing attribute or any getxattr failure reads as the empty
    // string.
    const ssize_t n = ::getxattr(item.c_str(), Sandbox::kBackupAttribute, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, size_t(n));
}

// Some file systems (older tmpfs) keep no user attributes; there the mark cannot hold.
bool userAttributesSupported()
{
    const fs::path probe = TestSupport::home() / "xattr-probe";
    writeFileAtomically(probe, "");
    // Only a failure with ENOTSUP counts as unsupported; any other error still lets the attribute
    // checks run.
    const bool supported = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP;
    fs::remove(probe);
    return supported;
}

} // namespace

TEST(KRUndo, EachHolderHasAnUndoManagerOfItsOwn)
{
    KRUndo undo, other;
    ASSERT_TRUE(undo.undoManager());
    EXPECT_NE(undo.undoManager(), other.undoManager());
    // A new holder starts with undo state 1.
    EXPECT_EQ(undo.undoState(), 1);
    EXPECT_EQ(undo.UndoFolderPath().filename(), "Undo Files");
    EXPECT_EQ(undo.UndoFolderPath().parent_path(), Sandbox::documents());
}

TEST(KRUndo, CreateUndoFolderEmptiesWhatThePreviousRunLeft)
{
    KRUndo undo;
    const fs::path folder = undo.UndoFolderPath();
    fs::create_directories(folder / "nested");
    ASSERT_TRUE(writeFileAtomically(folder / "track-1.wav", "RIFF"));
    ASSERT_TRUE(writeFileAtomically(folder / "nested" / "track-2.wav", "RIFF"));

    // Both the top-level file and the file in the nested folder must be gone afterwards.
    ASSERT_TRUE(undo.createUndoFolder());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    if (userAttributesSupported()) {
        EXPECT_EQ(backupAttribute(folder), "false");
    }
}

TEST(KRUndo, EmptyingNeverFollowsLinksOut)
{
    KRUndo undo;
    const fs::path folder = undo.UndoFolderPath();
    const fs::path outside = TestSupport::home() / "Music";
    fs::create_directories(outside);
    ASSERT_TRUE(writeFileAtomically(outside / "keep.wav", "RIFF"));

    // A link inside the folder, then the folder itself replaced by a link.
    fs::create_directories(folder);
    // Emptying must remove the link itself, not the files in Music that it points to.
    fs::create_directory_symlink(outside, folder / "link");
    ASSERT_TRUE(undo.createUndoFolder());
    EXPECT_TRUE(fs::exists(outside / "keep.wav"));

    fs::remove(folder);
    // Now the undo folder path is itself a link to Music. createUndoFolder must put a real
    // directory in its place and leave keep.wav where it is.
    fs::create_directory_symlink(outside, folder);
    ASSERT_TRUE(undo.createUndoFolder());
    EXPECT_TRUE(fs::exists(outside / "keep.wav"));
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(KRUndo, AFolderThatCannotBeMadeAnswersNoInsteadOfAborting)
{
    // Documents is a plain file, so nothing can be made inside it.
    ASSERT_TRUE(writeFileAtomically(TestSupport::home() / "Documents", "not a folder"));
    KRUndo undo;
    testing::internal::CaptureStderr();
    // Documents is a file, so the undo folder cannot be made and both calls return false. The
    // attribute failure is written to stderr.
    EXPECT_FALSE(undo.createUndoFolder());
    EXPECT_FALSE(undo.addSkipBackupAttributeToItemAtURL(undo.UndoFolderPath()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error excluding Undo Files from backup"), std::string::npos) << log;
}

TEST(KRUndo, SkipBackupAttributeMarksAnExistingFile)
{
    if (!userAttributesSupported())
        GTEST_SKIP() << "the test folder's file system keeps no user attributes";
    const fs::path file = Sandbox::documents() / "Session.json";
    ASSERT_TRUE(writeFileAtomically(file, "{}"));
    // The mark is stored as the text false.
    EXPECT_TRUE(KRUndo::addSkipBackupAttributeToItemAtURL(file));
    EXPECT_EQ(backupAttribute(file), "false");
}
