#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// The fresh folder this test's TESSARO2_HOME points at; removed after the test.
std::filesystem::path home();

// The source tree, for fixtures checked into tests/.
std::filesystem::path sourceDir();

// Runs a shell command line built by the test itself (never from outside input);
// returns its exit status and fills output with what it printed on stdout.
int run(const std::string& commandLine, std::string* output = nullptr);

} // namespace TestSupport
