// A recording that never stops (the process killed while it records) keeps its take:
// the next open of the session finds it on its track with every frame recorded.

#include "ModelRig.h"
#include "RecorderTestSupport.h"

#include "KRAudioSegment.h"
#include "KRSessionManager.h"
#include "KRTakeJournal.h"
#include "KRTrackFactory.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here so spawnRecorder can copy the parent's environment into the child it starts.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The child learns its session folder from this environment variable, and RecordsUntilKilled runs
// only when the variable is set.
constexpr const char* kChildFolderVariable = "TESSARO2_RECORDING_CHILD_SESSION";
constexpr uint32_t kRate = 48000;

// These are the device test hooks. The before hook fills every input channel with the saw at a
// running frame count, scaled to float by 1/32768. The after hook does nothing.
struct SawInput {
    uint64_t frame = 0;
    static void before(void* context, float* const* in, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto& self = *static_cast<SawInput*>(context);
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                in[c][i] = float(RecorderTest::sawSample(self.frame + i)) / 32768.0f;
        // The counter moves on once per cycle, after all channels are filled, so every channel of
        // a cycle carries the same frames.
        self.frame += frames;
    }
    static void after(void*, const float* const*, uint32_t, uint32_t, uint64_t) { }
};

// Records the saw into a saved session until it is killed, printing the frames the graph
// has rendered (and so recorded) so far.
[[noreturn]] void recordUntilKilled(const fs::path& folder)
{
    SawInput input;
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    // Real-time pacing makes the child record at wall-clock speed, so the parent's kill lands at a
    // chosen point in the take rather than after minutes of audio.
    options.nullPacing = NullDevicePacing::RealTime;
    options.testHooks = { &input, &SawInput::before, &SawInput::after };
    AudioSession::shared().setDeviceOptions(options);
    ModelRig rig(kRate, 16, "unused");
    const std::shared_ptr<KRSoundSession> session = rig.session;
    session->setUrl(folder);
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, kRate);
    rig.model->addTrack(track);
    rig.model->setTrackInput(track, std::string("mic"));
    // The session is saved before recording begins, so the folder already holds a session for the
    // parent to reopen. Exit codes 3 and 4 give the parent a status that is not SIGKILL, which
    // fails its check.
    if (!KRSessionManager(*rig.model).flushSession(*session))
        std::_Exit(3);
    rig.model->record();
    if (!rig.model->recording())
        std::_Exit(4);
    for (;;) {
        // The graph position in seconds times the rate gives frames, so 0.5 s prints "RECORDED
        // 24000".
        std::printf("RECORDED %llu\n", static_cast<unsigned long long>(rig.graphPosition() * kRate));
        // Standard output here is a pipe, which is fully buffered, so each report is flushed for
        // the parent to see at once.
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawnRecorder(const fs::path& folder)
{
    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 file action installs the write end as
    // the child's stdout. If the pipe fails, the returned Child has pid -1, which the test's
    // ASSERT_GT catches.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    // Runs only the child test inside the re-executed binary.
    const std::string filter = "--gtest_filter=KRTakeRecoveryChild.RecordsUntilKilled";
    const std::string variable = std::string(kChildFolderVariable) + "=" + folder.string();
    // The folder variable goes first, and any inherited entry starting with its name is dropped,
    // so the child sees one value.
    std::vector<std::string> environment { variable };
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with(kChildFolderVariable))
            environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // On Linux this path re-executes the running test binary.
    char self[] = "/proc/self/exe";
    std::vector<char*> argv { self, const_cast<char*>(filter.c_str()), nullptr };
    Child child;
    if (posix_spawn(&child.pid, self, &actions, nullptr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    child.output = pipeEnds[0];
    return child;
}

// The child's last report, read until it passes `target` frames or the deadline.
uint64_t readProgress(int fd, uint64_t target, std::string& pending)
{
    uint64_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The loop ends when a report reaches target, after 90 s, or at end-of-file or a read error.
    while (last < target && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting { fd, POLLIN, 0 };
        // The 200 ms poll timeout keeps the deadline checked while the child prints nothing.
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, size_t(n));
        // Each complete line is parsed and erased, and a partial line waits in pending for the
        // next read. Lines that are not reports, such as gtest's own output on the same stdout,
        // are skipped.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            unsigned long long frames = 0;
            if (std::sscanf(pending.c_str(), "RECORDED %llu", &frames) == 1)
                last = frames;
        }
    }
    return last;
}

} // namespace

// Not a test of its own: the process the recovery test starts and kills.
TEST(KRTakeRecoveryChild, RecordsUntilKilled)
{
    const char* folder = std::getenv(kChildFolderVariable);
    // In an ordinary test run the variable is absent, so this test skips.
    if (!folder)
        GTEST_SKIP() << "run by KRTakeRecovery.ATakeKilledAtRandomMomentsIsRecoveredWithEveryFrame";
    recordUntilKilled(folder);
}

TEST(KRTakeRecovery, ATakeKilledAtRandomMomentsIsRecoveredWithEveryFrame)
{
    MainRunLoop::main().resetForTesting();
    MainRunLoop::main().useFakeClock();
    // The seed changes every run, so each run kills the child at different moments.
    std::mt19937 random(std::random_device {}());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path folder = TestSupport::home() / ("Killed-" + std::to_string(round) + ".vtpr");
        fs::create_directories(folder);
        Child child = spawnRecorder(folder);
        ASSERT_GT(child.pid, 0);
        // Somewhere between a fifth of a second and two seconds into the take.
        const uint64_t target = std::uniform_int_distribution<uint64_t>(kRate / 5, 2 * kRate)(random);
        std::string pending;
        const uint64_t reported = readProgress(child.output, target, pending);
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ::close(child.output);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child recorded until it was killed";
        ASSERT_GE(reported, target);

        NotificationCenter center;
        KRModel model(TestSupport::home() / "no-such-list.plist", center, MainRunLoop::main());
        Error error;
        auto session = KRSessionManager(model).openSessionAtURL(folder, &error);
        ASSERT_TRUE(session) << error.description;
        ASSERT_EQ(session->tracks().size(), 1u);
        const auto& segments = session->tracks()[0]->segments();
        ASSERT_FALSE(segments.empty()) << "the take is back on its track";
        // Chunks roll over every few minutes only: one take, placed the allowance early.
        ASSERT_EQ(segments.size(), 1u);
        auto take = std::dynamic_pointer_cast<KRAudioSegment>(segments[0]);
        ASSERT_TRUE(take);
        EXPECT_NEAR(take->range().location, -KRTransport::recordingLatencyAllowance(0.015625), 0.05);
        const AudioBufferList list = take->audioBufferList();
        // The track is 16-bit mono, so each frame is 2 bytes.
        const uint64_t frames = list.buffers[0].dataByteSize / 2;
        EXPECT_GE(frames, reported) << "every frame recorded before the kill is there";
        std::vector<int16_t> samples(frames);
        std::memcpy(samples.data(), list.buffers[0].data, frames * 2);
        // The take may begin anywhere in the saw. Its phase is taken from the first sample's
        // value, and every later sample must follow the saw from there.
        const int64_t start = (int64_t(samples[0]) + 32760) % RecorderTest::kSawPeriod;
        for (uint64_t i = 0; i < frames; ++i)
            ASSERT_EQ(samples[i], RecorderTest::sawSample(uint64_t(start) + i)) << "frame " << i;
        // For example, 48000 frames must give exactly 1.0 s.
        EXPECT_DOUBLE_EQ(take->range().duration, double(frames) / kRate);

        // The session was saved with the take, and nothing is left to recover: the folder of
        // takes in progress goes with its last chunk.
        EXPECT_FALSE(fs::exists(KRTakeJournal::folderOfSession(folder)));
        // The first session is released so the second open reads the folder from disk.
        session.reset();
        auto again = KRSessionManager(model).openSessionAtURL(folder, &error);
        ASSERT_TRUE(again) << error.description;
        ASSERT_EQ(again->tracks()[0]->segments().size(), 1u) << "the saved session names the take once";
        EXPECT_DOUBLE_EQ(again->tracks()[0]->segments()[0]->range().location, take->range().location);
        EXPECT_DOUBLE_EQ(again->tracks()[0]->segments()[0]->range().duration, take->range().duration);
        std::string probe;
        const fs::path file
            = std::dynamic_pointer_cast<KRAudioSegment>(again->tracks()[0]->segments()[0])->channelMapFiles()[0]->URL();
        // ffprobe's duration_ts for the stream checks that the file on disk holds as many frames
        // as the buffer.
        ASSERT_EQ(
            TestSupport::run(
                "ffprobe -v error -show_entries stream=duration_ts -of default=nw=1 '" + file.string() + "'", &probe),
            0);
        EXPECT_NE(probe.find("duration_ts=" + std::to_string(frames)), std::string::npos) << probe;
    }
}
