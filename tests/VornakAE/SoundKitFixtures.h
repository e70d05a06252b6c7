#pragma once

// Small sound kits made by the tests: float WAV files whose samples are known exactly
// and the "SoundKit.json" that names them.

#include "Value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace SoundKitTest {

// Sample n of channel c of the test files: distinct in every file, channel and frame,
// and exact in 32-bit float.
inline float rampValue(uint32_t file, uint32_t channel, uint64_t n)
{
    return float(file + 1) * 0.25f + float(channel) * 0.125f + float(n) * (1.0f / 65536.0f);
}

// A 32-bit float WAV of `frames` frames whose sample n of channel c is value(c, n).
inline void writeFloatWav(const std::filesystem::path& path, uint32_t channels, uint64_t frames, double rate,
    const std::function<float(uint32_t, uint64_t)>& value)
{
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = uint32_t(frames * channels * 4);
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate) * channels * 4);
    u16(uint16_t(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    for (uint64_t n = 0; n < frames; ++n)
        for (uint32_t c = 0; c < channels; ++c) {
            const float v = value(c, n);
            out.write(reinterpret_cast<const char*>(&v), 4);
        }
    ASSERT_TRUE(out.good());
}

inline void writeRampWav(
    const std::filesystem::path& path, uint32_t file, uint32_t channels, uint64_t frames, double rate = 48000)
{
    writeFloatWav(path, channels, frames, rate, [file](uint32_t c, uint64_t n) { return rampValue(file, c, n); });
}

inline Value slice(const std::string& identifier, int64_t offset, int64_t length)
{
    Value s;
    s.set("SliceIdentifier", identifier);
    s.set("Offset", offset);
    s.set("Length", length);
    s.set("Title", identifier);
    return s;
}

inline Value loop(const std::string& fileName, std::vector<Value> slices)
{
    Value l;
    l.set("FileName", fileName);
    l.set("Title", "");
    l.set("Slices", Value::Array(std::move(slices)));
    return l;
}

inline Value mapping(const std::string& intro, int64_t start, int64_t end, int64_t base = 0, int64_t gain = 127)
{
    Value m;
    m.set("IntroSlice", intro);
    m.set("SustainSlice", "");
    m.set("ReleaseSlice", "");
    m.set("StrartNote", start);
    m.set("EndNote", end);
    m.set("BaseNote", base);
    m.set("Gain", gain);
    return m;
}

inline Value kit(const std::string& identifier, std::vector<Value> loops, std::vector<Value> notes)
{
    Value k;
    k.set("SoundKitIdentifier", identifier);
    k.set("Title", identifier);
    k.set("Loops", Value::Array(std::move(loops)));
    k.set("Notes", Value::Array(std::move(notes)));
    return k;
}

inline void writeDescriptor(const std::filesystem::path& folder, const Value& descriptor)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SoundKit.json") << descriptor.toJSON(true);
}

// One loop of `frames` ramp frames (file 0, mono) with one slice per note, each
// covering `sliceFrames` frames from 0: notes first..first+count-1.
inline void writeRampKit(const std::filesystem::path& folder, const std::string& identifier, uint64_t frames,
    uint8_t firstNote = 36, uint32_t count = 16, int64_t sliceFrames = -1, double rate = 48000)
{
    std::filesystem::create_directories(folder);
    writeRampWav(folder / "ramp.wav", 0, 1, frames, rate);
    std::vector<Value> slices, notes;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string id = "s" + std::to_string(i);
        slices.push_back(slice(id, 0, sliceFrames));
        notes.push_back(mapping(id, firstNote + i, firstNote + i, firstNote + i, 127));
    }
    writeDescriptor(folder, kit(identifier, { loop("ramp.wav", slices) }, notes));
}

} // namespace SoundKitTest
