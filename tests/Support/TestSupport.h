#pragma once

#include "AudioDevice.h"

#include <cstddef>
#include <filesystem>
#include <string>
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

} // namespace TestSupport
