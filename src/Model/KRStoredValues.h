#pragma once

// The limits of the values a session stores, each in one place. The model's setters hold
// what they are given to them (bringing a number to the nearest value within, or keeping
// the old value where no nearest one means the same), and the session reader checks what
// a file holds against the very same limits. So whatever the model holds, a save writes
// and the next open reads back: no session the application saves is refused on open.
//
// What the reader does with a value beyond its limit is its own: it refuses the session
// for the times, counts and formats (a hand-edited file is not guessed at), and brings
// within, and tells, the settings a control sets (levels, pans, the tempo).
//
// Plain values, no state: any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A number stored within [low, high].
struct KRValueLimit {
    std::string_view field; // its key in the session files, for messages
    double low;
    double high;
    std::string_view unit; // " s", " Hz", " BPM" or nothing

    constexpr bool holds(double value) const { return value >= low && value <= high; }
    // The nearest value within; NaN gives 0 (no time, no length, no level, the centre).
    constexpr double nearest(double value) const
    {
        return value != value ? 0 : value < low ? low : value > high ? high : value;
    }
    // Why `value` cannot be stored as it is, naming the field; empty when it can.
    std::string problem(double value) const;
};

namespace KRStoredValues {

// The longest timeline a session holds: every time lies within a day of 0, the most that
// automation times (single precision) still place to the millisecond.
inline constexpr double kTimelineSeconds = 24 * 3600.0;
inline constexpr double kDay = kTimelineSeconds;

// "Tracks.json": where a segment lies and how it plays its source, seconds. Its end
// (location + duration) lies within the day as well.
inline constexpr KRValueLimit kSegmentLocation { "Range.Location", -kDay, kDay, " s" };
inline constexpr KRValueLimit kSegmentDuration { "Range.Duration", 0, kDay, " s" };
inline constexpr KRValueLimit kSegmentEnd { "Range.Location + Range.Duration", -kDay, kDay, " s" };
inline constexpr KRValueLimit kFadeIn { "FadeIn", 0, kDay, " s" };
inline constexpr KRValueLimit kFadeOut { "FadeOut", 0, kDay, " s" };
inline constexpr KRValueLimit kPhase { "Phase", -kDay, kDay, " s" };

// "Automation.json": a mark's time, seconds (a mark without a time is no mark: the
// setters refuse NaN), and its value.
inline constexpr KRValueLimit kMarkTime { "Marks.Timestamps", -kDay, kDay, " s" };
inline constexpr KRValueLimit kMarkValue { "Marks.Values", 0, 1, "" };

// "Buses.json": the levels a fader or knob sets (volume, send level) and the pans.
inline constexpr KRValueLimit kLevel { "Volume", 0, 1, "" };
inline constexpr KRValueLimit kPan { "Pan", -1, 1, "" };

// "Session.json".
inline constexpr KRValueLimit kTempo { "Tempo", 10, 600, " BPM" };
// The tempo a session holds for `bpm`, the one rule of the model's setters and the
// reader: the nearest within kTempo, or none for 0, a tempo below 0, NaN or an infinity
// (which would scale every music segment to nothing or to infinity), where a setter keeps
// the tempo it had and the reader the session's own (120 BPM).
std::optional<double> storedTempo(double bpm);
// A note grid no finer than a tick.
inline constexpr KRValueLimit kQuantization { "Quantization", 0, 3840, "" };
// The sample rates of desktop audio.
inline constexpr KRValueLimit kSampleRate { "SampleRate", 8000, 384000, " Hz" };
// Bits per sample: 8, 16, 24 (8.24 fixed point) or 32 (float).
std::string sampleFormatProblem(int64_t bits);
// 1 to 64 beats of a note value that is a power of two up to 64.
std::string timeSignatureProblem(int64_t beats, int64_t duration);

// Counts.
inline constexpr size_t kMaxTracks = 96;
std::string trackCountProblem(size_t count);

} // namespace KRStoredValues
