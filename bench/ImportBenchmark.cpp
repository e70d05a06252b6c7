// Import of a 10-minute stereo 44.1 kHz file (MP3 and WAV) into 48 kHz 8.24 segment
// files, side by side with ffmpeg's own command writing 48 kHz 24-bit PCM through the
// same SoX resampler. The fixtures are made once, at start, with ffmpeg. Wall-clock
// time (ffmpeg runs as a child process).
// Run: build/bench/bench/benchImportBenchmark

#include "KRAudioSegment.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path g_folder;

fs::path fixture(const std::string& extension) { return g_folder / ("ten-minutes." + extension); }

int shell(const std::string& command) { return std::system(command.c_str()); }

void makeFixtures()
{
    // mkdtemp rewrites the trailing XXXXXX of this buffer in place, so it has to be a writable
    // array rather than a string literal.
    char pattern[] = "/tmp/tessaro2-bench-XXXXXX";
    g_folder = mkdtemp(pattern);
    // Points TESSARO2_HOME at the scratch folder for this process and for every child it starts
    // afterwards.
    setenv("TESSARO2_HOME", g_folder.c_str(), 1);
    // Generates 600 s of 44.1 kHz two-channel audio: 440 Hz plus 3001 Hz on the left, 660 Hz plus
    // noise on the right.
    const std::string source
        = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
          "'aevalsrc=0.3*sin(2*PI*440*t)+0.1*sin(2*PI*3001*t)|0.3*sin(2*PI*660*t)+0.05*random(0):s=44100:d=600' ";
    // A nonzero status from either command ends the process, and the MP3 is not attempted when the
    // WAV fails.
    if (shell(source + "-c:a pcm_s16le '" + fixture("wav").string() + "'")
        || shell(source + "-c:a libmp3lame -b:a 192k '" + fixture("mp3").string() + "'")) {
        std::fprintf(stderr, "could not make the fixtures with ffmpeg\n");
        std::exit(1);
    }
    fs::create_directories(g_folder / "segments");
}

// Target format of the import: 48 kHz, two channels, 8.24 fixed point held in 32-bit samples.
StreamDescription stereo824()
{
    StreamDescription d;
    d.sampleRate = 48000;
    d.formatID = kAudioFormatLinearPCM;
    d.formatFlags = kAudioFormatFlagsFixed824;
    d.bytesPerPacket = d.bytesPerFrame = 4;
    d.framesPerPacket = 1;
    d.channelsPerFrame = 2;
    d.bitsPerChannel = 32;
    return d;
}

void Import(benchmark::State& state, const std::string& extension)
{
    const fs::path source = fixture(extension);
    // The loop stops at the first failed import and skips the benchmark with the library's error
    // text.
    for (auto _ : state) {
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source, stereo824(), g_folder / "segments", &error);
        if (!segment) {
            state.SkipWithError(error.description.c_str());
            return;
        }
        // Deleting the written segment files happens outside the timing, so only the import is
        // measured and each iteration starts with an empty segments folder.
        state.PauseTiming();
        for (const fs::path& url : segment->sourceFileURLs())
            fs::remove(url);
        segment.reset();
        state.ResumeTiming();
    }
}

void FFmpegCommand(benchmark::State& state, const std::string& extension)
{
    // Every iteration writes to the same path, so the untimed removal keeps each run writing a new
    // file.
    const fs::path out = g_folder / "ffmpeg-out.wav";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + fixture(extension).string()
        + "' -ar 48000 -af aresample=resampler=soxr -c:a pcm_s24le '" + out.string() + "'";
    for (auto _ : state) {
        if (shell(command) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
}

} // namespace

// Real time is used because ffmpeg's decoding and resampling happen in a child process, not on the
// benchmark's own thread.
BENCHMARK_CAPTURE(Import, wav, std::string("wav"))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(FFmpegCommand, wav, std::string("wav"))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Import, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(FFmpegCommand, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv)
{
    // The fixtures are made before any benchmark runs, so none of their cost is timed.
    makeFixtures();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_folder, ec);
    return 0;
}
