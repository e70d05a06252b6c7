#pragma once

// What the harnesses share: a scratch folder of the process's own for readers that
// take a path, removed when the process ends, and a way to say that a property a
// reader promises does not hold (the fuzzer then keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace FuzzSupport {

// Created on first use, with TESSARO2_HOME pointed inside it so that nothing a
// reader does reaches the user's own folders.
inline const std::filesystem::path& scratch()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaro2-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        const std::filesystem::path home = std::filesystem::path(pattern) / "home";
        std::filesystem::create_directories(home);
        setenv("TESSARO2_HOME", home.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Writes the input to scratch()/name and returns its path.
inline std::filesystem::path writeInput(const char* name, const uint8_t* data, size_t size)
{
    const std::filesystem::path path = scratch() / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!file.flush())
        std::abort();
    return path;
}

// An empty folder scratch()/name, whatever was there before.
inline std::filesystem::path freshFolder(const char* name)
{
    const std::filesystem::path path = scratch() / name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

// A promise of the reader broken: reported and kept by the fuzzer as a crash.
[[noreturn]] inline void broken(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// Broken unless `folder` is all there is in `box`: a reader of a folder made nothing
// beside it.
inline void checkNothingBeside(const std::filesystem::path& box, const std::filesystem::path& folder, const char* what)
{
    for (const auto& entry : std::filesystem::directory_iterator(box))
        if (entry.path() != folder)
            broken(what);
}

} // namespace FuzzSupport
