// Reading and writing a music segment's MIDI file, by note count (expected: linear).
// Run: build/bench/bench/benchKRMusicSegment
#include "KRMusicSegment.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Makes one mkdtemp folder per process, on the first call, and aborts if that fails; every call
// then returns the same segment.mid path inside it.
fs::path benchFile()
{
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "bench-music-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return folder / "segment.mid";
}

// Four-note chords a sixteenth apart, overlapping the next chord: note-offs interleave.
std::shared_ptr<KRMusicSegment> segmentOf(int64_t count)
{
    auto segment = std::make_shared<KRMusicSegment>();
    segment->notes()->reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        VNNoteInfo note;
        // Notes i and i+4 sit one chord apart, 960 ticks: i=5 gives (5/4)*960 = 960, split into
        // beat and tick by kVNTicksPerBeat.
        const int64_t position = (i / 4) * 960;
        note.beat = int32_t(position / kVNTicksPerBeat);
        note.tick = int32_t(position % kVNTicksPerBeat);
        // Durations of 1200 to 1500 ticks outlast the 960-tick gap, so each chord still sounds
        // when the next begins.
        note.duration = 1200 + int32_t(i % 4) * 100;
        // Pitches stay within 48..87 and velocities within 64..127.
        note.note = uint8_t(48 + (i * 7) % 40);
        note.velocity = uint8_t(64 + i % 64);
        segment->notes()->addNote(note);
    }
    return segment;
}

void writeSegment(benchmark::State& state)
{
    auto segment = segmentOf(state.range(0));
    // Each iteration overwrites the same file, so the bytes counter measures the last write.
    for (auto _ : state)
        if (!segment->writeToURL(benchFile(), false))
            state.SkipWithError("write failed");
    state.SetComplexityN(state.range(0));
    state.counters["bytes"] = double(fs::file_size(benchFile()));
}

void readSegment(benchmark::State& state)
{
    // The file is written once, outside the timed loop; each read is checked against the note
    // count.
    if (!segmentOf(state.range(0))->writeToURL(benchFile(), false))
        state.SkipWithError("write failed");
    for (auto _ : state) {
        auto segment = KRMusicSegment::segmentWithContentsOfURL(benchFile(), 0);
        if (!segment || segment->notes()->noteCount() != size_t(state.range(0)))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(segment);
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(writeSegment)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(readSegment)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
