#pragma once

#include "AudioDevice.h"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// The fresh folder this test's TESSARO2_HOME points at; removed after the test.
std::filesystem::path home();

// The source tree, for fixtures checked into tests/.
std::filesystem::path sourceDir();

// Runs a shell command line built by the test itself (never from outside input);
// returns its exit status and fills output with what it printed on stdout.
int run(const std::string& commandLine, std::string* output = nullptr);

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Every path below `folder`, relative to it, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder);

// Bytes of the mapping holding `address` that are in this process's memory.
size_t residentBytesOf(const void* address);

// A zip archive written by Python's zipfile (the reference writer), from Python tuples
// (name, bytes expression, Unix mode or None): "('a.txt', b'x', None), ('l', b'/', 0o120777)".
std::filesystem::path makeZip(
    const std::filesystem::path& path, const std::string& members, const std::string& compression = "ZIP_DEFLATED");

// A null device paced in real time that hands every cycle's output to `afterCycle`.
AudioDeviceOptions listeningNullDevice(void* context, decltype(AudioDeviceTestHooks::afterCycle) afterCycle);

// A key and a certificate for "127.0.0.1" (its address in the subject's alternative
// names), signed by itself and made with openssl under home(), named after `name`.
struct SelfSignedCertificate {
    std::filesystem::path key;
    std::filesystem::path certificate;
};
SelfSignedCertificate selfSignedCertificate(const std::string& name);

// Sets environment variables while it lives, then puts the earlier values back (the
// test's TESSARO2_HOME among them).
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    // Null unsets.
    void set(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Makes `folder` (created) the working folder while it lives.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder)
        : m_saved(std::filesystem::current_path())
    {
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
    }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;
    ~ScopedWorkingFolder() { std::filesystem::current_path(m_saved); }

private:
    std::filesystem::path m_saved;
};

} // namespace TestSupport
