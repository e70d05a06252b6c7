#pragma once

// A JACK server on the dummy driver that one test starts, points the process at
// and stops again (the shared fixture's server must outlive every test).

#include "AudioDevice.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

class PrivateJackServer {
public:
    // A real-time server (where the system allows it) keeps its clock under load.
    enum class Scheduling { Normal, RealTime };

    explicit PrivateJackServer(const std::string& name, Scheduling scheduling = Scheduling::Normal)
        : m_name(name + "-" + std::to_string(getpid()))
    {
        if (const char* current = std::getenv("JACK_DEFAULT_SERVER"))
            m_savedServer = current;
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = { "jackd", scheduling == Scheduling::RealTime ? "--realtime" : "--no-realtime", "-n", m_name.c_str(), "-d", "dummy", "-r", "48000", "-p",
                               "256", nullptr };
        if (posix_spawnp(&m_pid, "jackd", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
    }

    ~PrivateJackServer()
    {
        stop();
        setenv("JACK_DEFAULT_SERVER", m_savedServer.c_str(), 1);
    }

    // True once the server answers.
    bool waitUntilRunning() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            if (AudioDevice::jackServerSampleRate() > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    std::string m_name;
    std::string m_savedServer;
    pid_t m_pid = -1;
};
