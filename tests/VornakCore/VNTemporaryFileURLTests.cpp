/*
 * Tests the temporary-name helpers. VNTemporaryFileURL returns a fresh path, without creating a
 * file, in a given folder, beside a given file, or in the process's private folder.
 * VNPrivateTemporaryFolder makes that folder under the sandbox's shared private folder, named by
 * pid, a dash and a start time, with owner-only permissions. VNClearStaleTemporaryFiles removes
 * what ended processes left there. The tests fork a child that leaves a folder behind, plant links
 * and loose permissions, and race eight threads for names; uuidString's format is checked at the
 * end.
 */
#include "Sandbox.h"
#include "TestSupport.h"
#include "VNTemporaryFileURL.h"
#include "VNUUID.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(VNTemporaryFileURL, NamesLieWhereAsked)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);

    // A folder argument gives a name inside that folder, and nothing is created there.
    const fs::path inFolder = VNTemporaryFileURL(folder);
    EXPECT_EQ(inFolder.parent_path(), folder);
    EXPECT_FALSE(fs::exists(inFolder)) << "a name only, no file";

    // Next to a file: the whole file name is kept as the prefix, and $TMPDIR moves nothing.
    setenv("TMPDIR", TestSupport::home().c_str(), 1);
    const fs::path nextTo = VNTemporaryFileURL(folder / "take.wav");
    unsetenv("TMPDIR");
    EXPECT_EQ(nextTo.parent_path(), folder);
    EXPECT_EQ(nextTo.filename().string().rfind("take.wav", 0), 0u) << nextTo;
    // Longer than take.wav alone, so something that sets each name apart follows the kept prefix.
    EXPECT_GT(nextTo.filename().string().size(), 8u);

    const fs::path temporary = VNTemporaryFileURL();
    ASSERT_FALSE(temporary.empty());
    // With no argument the name goes into the process's private folder, which sits in the
    // sandbox's shared private folder.
    EXPECT_EQ(temporary.parent_path(), VNPrivateTemporaryFolder());
    EXPECT_EQ(temporary.parent_path().parent_path(), Sandbox::temporary() / "private");
    EXPECT_EQ(temporary.parent_path().filename().string().rfind(std::to_string(getpid()) + "-", 0), 0u)
        << "the process's own folder";
    EXPECT_EQ(temporary.filename().string().rfind(std::string(kVNBundleIdentifier) + "-", 0), 0u) << temporary;
    // Only the permission bits are compared, and both the process folder and the shared folder
    // must be 0700.
    for (const fs::path& folder : { temporary.parent_path(), temporary.parent_path().parent_path() }) {
        struct stat info;
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

// What a process that ended left in the private temporary folder goes at the next
// launch; what a running process holds stays, and links are removed, never followed.
TEST(VNTemporaryFileURL, TheNextLaunchClearsWhatEndedProcessesLeft)
{
    const fs::path shared = Sandbox::temporary() / "private";
    const fs::path own = VNPrivateTemporaryFolder();
    ASSERT_FALSE(own.empty());
    // A file in this process's own folder must survive the cleanup because this process is still
    // running.
    std::ofstream(own / "mine.wav") << "kept";

    // A process that made its folder and a file in it, then was killed.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // The child makes its private folder and a file, sends the folder's name through the pipe,
    // then waits in pause() until it is killed, so it never cleans up after itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const fs::path folder = VNPrivateTemporaryFolder();
        std::ofstream(folder / "export.wav") << "half an export";
        const std::string name = folder.filename().string();
        (void)!write(pipe[1], name.data(), name.size());
        close(pipe[1]);
        for (;;)
            pause();
    }
    close(pipe[1]);
    char name[64] = {};
    // Blocks until the child has written the name; the zeroed buffer keeps its last byte as the
    // terminator.
    ASSERT_GT(read(pipe[0], name, sizeof name - 1), 0);
    close(pipe[0]);
    const fs::path killed = shared / name;
    EXPECT_TRUE(fs::exists(killed / "export.wav"));
    kill(child, SIGKILL);
    // Reaping the child ensures no live process holds that pid's folder when the cleanup runs.
    waitpid(child, nullptr, 0);

    // This process's pid with another start time: a process that had the pid before.
    const std::string ownName = own.filename().string();
    // The same pid as this process with start time 1, so the cleanup must tell it apart from the
    // live folder by more than the pid.
    const fs::path earlier = shared / (ownName.substr(0, ownName.find('-')) + "-1");
    fs::create_directories(earlier / "nested");
    std::ofstream(earlier / "nested" / "take.caf") << "old";
    // A loose file directly in the shared folder, outside any process folder, must also go.
    std::ofstream(shared / "org.tessaro2.Tessaro2-loose.wav") << "loose";
    const fs::path outside = TestSupport::home() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "the user's";
    // A link named like a process folder points outside; removing it must leave the file it leads
    // to.
    fs::create_directory_symlink(outside, shared / "1-1");

    VNClearStaleTemporaryFiles();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared))
        left.push_back(entry.path().filename().string());
    // Only this process's folder remains: the killed child's folder, the older pid's folder, the
    // loose file and the link are all gone.
    EXPECT_EQ(left, std::vector<std::string> { ownName });
    EXPECT_TRUE(fs::exists(own / "mine.wav"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link is not followed";
    fs::remove(own / "mine.wav");
}

TEST(VNTemporaryFileURL, RefusesATemporaryFolderItDoesNotOwnPrivately)
{
    const fs::path privateFolder = Sandbox::temporary() / "private";
    const fs::path decoy = TestSupport::home() / "decoy";
    fs::create_directories(decoy);
    // When the private folder is a link to a folder elsewhere, VNTemporaryFileURL returns an empty
    // path rather than a name through the link.
    fs::create_directory_symlink(decoy, privateFolder);
    EXPECT_TRUE(VNTemporaryFileURL().empty());

    fs::remove(privateFolder);
    fs::create_directory(privateFolder);
    fs::permissions(privateFolder, fs::perms::all); // 0777: anyone could plant files
    // A real folder that is open to everyone is refused the same way.
    EXPECT_TRUE(VNTemporaryFileURL().empty());
}

TEST(VNTemporaryFileURL, EightThreadsNeverShareAName)
{
    constexpr int kThreads = 8;
    // Eight threads times 1000 names must give 8000 distinct non-empty paths, so no two calls on
    // any threads returned the same name.
    constexpr int kNames = 1000;
    std::vector<std::vector<fs::path>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&names, t] {
            for (int i = 0; i < kNames; ++i)
                names[size_t(t)].push_back(VNTemporaryFileURL());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<fs::path> unique;
    for (const auto& list : names)
        for (const auto& name : list) {
            ASSERT_FALSE(name.empty());
            unique.insert(name);
        }
    EXPECT_EQ(unique.size(), size_t(kThreads * kNames));
}

TEST(VNUUID, CanonicalUpperCaseVersion4)
{
    // Two strings made one after the other must differ.
    const std::string a = uuidString(), b = uuidString();
    ASSERT_EQ(a.size(), 36u);
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-') << a;
        else
            EXPECT_TRUE(std::isdigit(a[i]) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
    // Position 14 holds the version digit 4 and position 19 one of 8, 9, A or B, the variant of a
    // version-4 UUID written in upper case.
    EXPECT_EQ(a[14], '4') << a;
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos) << a;
    EXPECT_NE(a, b);
}
