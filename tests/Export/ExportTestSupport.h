#pragma once

// Fixtures made and files read back with the real tools (sox, ffprobe, ffmpeg), and
// tessaro2-render run as a user runs it.

#include "MainRunLoop.h"
#include "TestSupport.h"
#include "VNEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ExportTest {

inline std::string quoted(const std::filesystem::path& path)
{
    std::string out = "'";
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A 440 Hz sine at half scale made by sox: `frames` frames (the same in every channel).
inline std::filesystem::path tone(
    const std::string& name, unsigned rate, unsigned channels, long frames, unsigned bits = 16)
{
    const std::filesystem::path path = TestSupport::home() / name;
    // The rate goes on the input side too: sox counts synth's "s" in the input's rate.
    const std::string command = "sox -r " + std::to_string(rate) + " -n -c " + std::to_string(channels) + " -b "
        + std::to_string(bits) + " " + quoted(path) + " synth " + std::to_string(frames) + "s sine 440 vol 0.5 2>&1";
    std::string output;
    EXPECT_EQ(TestSupport::run(command, &output), 0) << output;
    return path;
}

// ffprobe's key=value lines for `entries` of the first audio stream (or of the file
// with `streamSelector` empty), e.g. "stream=codec_name,sample_rate:format_tags=title".
inline std::map<std::string, std::string> probe(
    const std::filesystem::path& path, const std::string& entries, const std::string& streamSelector = "a:0")
{
    std::string output;
    std::string command = "ffprobe -v error ";
    if (!streamSelector.empty())
        command += "-select_streams " + streamSelector + " ";
    command += "-show_entries " + entries + " -of default=nw=1 " + quoted(path);
    EXPECT_EQ(TestSupport::run(command, &output), 0) << command;
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values.emplace(line.substr(0, equals), line.substr(equals + 1));
        at = end + 1;
    }
    return values;
}

// Every sample of the first audio stream as float, interleaved, decoded by ffmpeg.
inline std::vector<float> decodeSamples(const std::filesystem::path& path)
{
    std::string bytes;
    EXPECT_EQ(TestSupport::run("ffmpeg -v error -i " + quoted(path) + " -map 0:a:0 -f f32le -", &bytes), 0);
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// How many samples are not numbers (NaN, infinite), and the largest magnitude of those
// that are.
struct SampleCensus {
    size_t notNumbers = 0;
    float peak = 0;
};
inline SampleCensus census(const std::vector<float>& samples)
{
    SampleCensus found;
    for (float sample : samples) {
        found.notNumbers += !std::isfinite(sample);
        found.peak = std::isfinite(sample) ? std::max(found.peak, std::fabs(sample)) : found.peak;
    }
    return found;
}

inline std::vector<uint8_t> fileBytes(const std::filesystem::path& path)
{
    std::string bytes;
    EXPECT_EQ(TestSupport::run("cat " + quoted(path), &bytes), 0);
    return { bytes.begin(), bytes.end() };
}

// Drives the main run loop until `done` answers true (the encoders call back there).
inline bool waitOnMain(const std::function<bool()>& done, double seconds = 120)
{
    return MainRunLoop::main().runUntil(done, seconds);
}

// What an encode reported: its progress values and how many came before the completion.
struct EncodeOutcome {
    bool done = false;
    std::optional<Error> error;
    std::vector<float> progress;
    size_t progressCallsBeforeCompletion = 0;
};

inline EncodeOutcome runEncoder(
    VNEncoder& encoder, const std::filesystem::path& source, const std::filesystem::path& destination)
{
    EncodeOutcome outcome;
    encoder.setSourceURL(source);
    encoder.setDestinationURL(destination);
    encoder.encodeWithProgress([&](float value) { outcome.progress.push_back(value); },
        [&](std::optional<Error> error) {
            outcome.error = std::move(error);
            outcome.progressCallsBeforeCompletion = outcome.progress.size();
            outcome.done = true;
        });
    EXPECT_TRUE(waitOnMain([&] { return outcome.done; }));
    return outcome;
}

// What a run of tessaro2-render did: its exit status (128 + the signal that ended it),
// what it said on stderr and what it printed on stdout.
struct RenderToolRun {
    int status = -1;
    std::string said;
    std::string printed;
};

// Runs tessaro2-render with `arguments` (the session folder, the output file, options) in a
// process of its own, in the folder `working`, with `environment` ("NAME=value" entries),
// or this process's environment when none is given. Its stderr and stdout go through
// `working`/"render-stderr.txt" and "render-stdout.txt".
inline RenderToolRun runRenderTool(const std::vector<std::string>& arguments, const std::filesystem::path& working,
    std::optional<std::vector<std::string>> environment = std::nullopt)
{
    std::string tool = TESSARO2_RENDER_TOOL;
    std::vector<std::string> words = arguments;
    std::vector<char*> argv { tool.data() };
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment)
        for (std::string& entry : *environment)
            envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::filesystem::path said = working / "render-stderr.txt", printed = working / "render-stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, working.c_str());
    posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RenderToolRun run;
    pid_t child = 0;
    if (posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environment ? envp.data() : environ) == 0) {
        int status = 0;
        waitpid(child, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.said = TestSupport::readFile(said);
    run.printed = TestSupport::readFile(printed);
    return run;
}

} // namespace ExportTest
