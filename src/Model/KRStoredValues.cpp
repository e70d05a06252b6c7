/*
 * Implements the checks behind the limits in KRStoredValues.h. Each check returns an empty string
 * when a value can be stored, and otherwise a message that names the field, the value and the
 * allowed range. storedTempo maps a requested tempo to the one a session keeps. The static_assert
 * stops the build if stored levels and the parameter's limits drift apart.
 */
#include "KRStoredValues.h"

#include "KRParameter.h"
#include "Log.h"

#include <cmath>

static_assert(KRStoredValues::kLevel.low == KRParameter::kMinimumLevel
        && KRStoredValues::kLevel.high == KRParameter::kMaximumLevel,
    "a level is stored as its controls set it");

std::string KRValueLimit::problem(double value) const
{
    if (holds(value))
        return {};
    // Copied into std::string because a string_view need not end in a zero, which %s requires.
    const std::string name(field), units(unit);
    return formatString(
        "\"%s\" is %g%s, not within %g to %g%s", name.c_str(), value, units.c_str(), low, high, units.c_str());
}

namespace KRStoredValues {

std::optional<double> storedTempo(double bpm)
{
    // Zero, negatives, NaN (every comparison with it is false) and infinities give none; the rest
    // is clamped, so 5 gives 10 and 900 gives 600.
    if (!(bpm > 0) || std::isinf(bpm))
        return std::nullopt;
    return kTempo.nearest(bpm);
}

std::string sampleFormatProblem(int64_t bits)
{
    if (bits == 8 || bits == 16 || bits == 24 || bits == 32)
        return {};
    return formatString("\"SampleFormat\" is %lld, not 8, 16, 24 or 32", (long long)bits);
}

std::string timeSignatureProblem(int64_t beats, int64_t duration)
{
    if (beats < 1 || beats > 64)
        return formatString("\"TimeSignature.Beats\" is %lld, not within 1 to 64", (long long)beats);
    // A power of two has a single bit set, so duration & (duration - 1) is 0: 8 & 7 is 0, but 12 &
    // 11 is 8.
    if (duration < 1 || duration > 64 || (duration & (duration - 1)) != 0)
        return formatString("\"TimeSignature.Duration\" is %lld, not a power of two from 1 to 64", (long long)duration);
    return {};
}

std::string trackCountProblem(size_t count)
{
    if (count <= kMaxTracks)
        return {};
    return formatString("it holds %zu tracks; a session holds at most %zu", count, kMaxTracks);
}

} // namespace KRStoredValues
