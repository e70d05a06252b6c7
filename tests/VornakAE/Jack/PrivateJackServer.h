#pragma once

// A JACK server on the dummy driver that one test starts, points the process at
// and stops again (the shared fixture's server must outlive every test). Its log
// is kept in a file and printed when the test fails. Its name is the build tree's
// server name with a suffix, never a new one per process: JACK's registry has room
// for eight servers, and a server of the same name takes back a dead one's slot.

#include "AudioDevice.h"
#include "JackRegistry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace JackTest {

// The last lines of a server's log, for a failing test's output.
inline std::string logTail(const std::string& path, size_t lines = 40)
{
    std::ifstream file(path);
    if (!file)
        return "(no log at " + path + ")\n";
    std::vector<std::string> all;
    for (std::string line; std::getline(file, line);)
        all.push_back(line);
    std::ostringstream text;
    text << "--- " << path << (all.size() > lines ? " (last lines)" : "") << "\n";
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text << all[i] << "\n";
    return text.str();
}

// How many late cycles the server's driver has logged so far. The dummy driver logs a
// cycle it woke too late for ("XRun") without always telling the clients, whose
// periods it may then play stale.
inline size_t loggedXruns(const std::string& path)
{
    std::ifstream file(path);
    size_t count = 0;
    for (std::string line; std::getline(file, line);)
        count += line.find("XRun") != std::string::npos;
    return count;
}

// Where scripts/jack-fixture keeps the shared server's log.
inline std::string fixtureLogPath() { return std::string("/tmp/") + TESSARO2_JACK_SERVER + ".jackd.log"; }

// Frames of clean data (outside every disturbed window) a sample-exact check needs.
constexpr uint64_t kMinimumClean = 48000 * 2;

// Polls `condition` up to a deadline no healthy machine reaches.
template <typename Condition> bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// Polls like `eventually`; a failure says what was waited for and what `seen` (a
// callable giving text) showed when the deadline passed.
template <typename Condition, typename Seen>
::testing::AssertionResult waitFor(const std::string& what, Condition condition, Seen seen)
{
    if (eventually(condition))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited 60 s for " << what << "; saw " << seen();
}

// Waits until `jack_lsp arguments` (another program, as a user would ask) lists every
// one of `ports`.
inline ::testing::AssertionResult jackLspLists(const std::string& arguments, const std::vector<std::string>& ports)
{
    std::string listed;
    std::string wanted;
    for (const std::string& port : ports)
        wanted += " " + port;
    return waitFor(
        "jack_lsp " + arguments + " to list" + wanted,
        [&] {
            listed.clear();
            TestSupport::run("jack_lsp " + arguments, &listed);
            for (const std::string& port : ports)
                if (listed.find(port) == std::string::npos)
                    return false;
            return true;
        },
        [&] { return listed; });
}

// Opening a JACK client fails when the server does not answer in time, as on a
// machine loaded far past its cores. The tests judge the audio path, so an open is
// tried again: three times at most, a second apart.
template <typename Attempt> bool opensWithRetries(Attempt attempt)
{
    for (int tries = 1;; ++tries) {
        if (attempt())
            return true;
        if (tries == 3)
            return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// A device callback that plays nothing, for tests that judge a device's clients.
inline void silence(void*, const AudioDeviceCycle& cycle)
{
    for (uint32_t c = 0; c < cycle.outputChannels; ++c)
        std::fill(cycle.output[c], cycle.output[c] + cycle.frames, 0.0f);
}

// Every JACK test: a failure prints the shared server's log.
class JackFixtureTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::fputs(logTail(fixtureLogPath()).c_str(), stdout);
    }
};

} // namespace JackTest

class PrivateJackServer {
public:
    // A real-time server (where the system allows it) keeps its clock under load.
    enum class Scheduling { Normal, RealTime };

    explicit PrivateJackServer(const std::string& name, Scheduling scheduling = Scheduling::Normal)
        : m_name(std::string(TESSARO2_JACK_SERVER) + "-" + name)
        , m_log("/tmp/" + m_name + ".jackd.log")
    {
        jackRegistryPruneDeadServers();
        if (const char* current = std::getenv("JACK_DEFAULT_SERVER"))
            m_savedServer = current;
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = { "jackd", scheduling == Scheduling::RealTime ? "--realtime" : "--no-realtime", "-n",
            m_name.c_str(), "-d", "dummy", "-r", "48000", "-p", "256", nullptr };
        if (posix_spawnp(&m_pid, "jackd", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
    }

    ~PrivateJackServer()
    {
        stop();
        setenv("JACK_DEFAULT_SERVER", m_savedServer.c_str(), 1);
        if (::testing::Test::HasFailure())
            std::fputs(JackTest::logTail(m_log).c_str(), stdout);
        else
            std::remove(m_log.c_str());
    }

    // Succeeds once the server answers; otherwise says why, with its log.
    ::testing::AssertionResult waitUntilRunning()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            if (AudioDevice::jackServerSampleRate() > 0)
                return ::testing::AssertionSuccess();
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return ::testing::AssertionFailure() << "jackd " << m_name << " exited\n" << JackTest::logTail(m_log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ::testing::AssertionFailure() << "jackd " << m_name << " did not answer\n" << JackTest::logTail(m_log);
    }

    // True when the server refused to start because JACK's registry of servers on
    // this machine is full: other programs' servers, nothing a test can judge.
    bool refusedForRoom() const
    {
        return JackTest::logTail(m_log).find("Too many servers already active") != std::string::npos;
    }

    // Asks the server to quit; one that does not is killed after a while.
    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }

private:
    std::string m_name;
    std::string m_log;
    std::string m_savedServer;
    pid_t m_pid = -1;
};

// In a test body: `server`, a PrivateJackServer of `name` (and scheduling), running; the
// test is skipped when JACK's registry of servers on this machine is full (other
// programs' servers, nothing a test can judge) and fails when the server does not start.
#define START_PRIVATE_JACK_SERVER_OR_SKIP(server, ...)                                                                 \
    PrivateJackServer server(__VA_ARGS__);                                                                             \
    do {                                                                                                               \
        const ::testing::AssertionResult running = server.waitUntilRunning();                                          \
        if (!running && server.refusedForRoom())                                                                       \
            GTEST_SKIP() << "JACK's registry of servers on this machine is full";                                      \
        ASSERT_TRUE(running);                                                                                          \
    } while (false)
