#pragma once

// Fixtures for segment tests: session descriptions, signals written to disk and turned
// into real audio files by ffmpeg, and readers of what a segment plays.

#include "AudioTypes.h"
#include "KRAudioSegment.h"
#include "TestSupport.h"
#include "VNSampleRule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace SegmentFixtures {

// The description a session of sampleFormat (8, 16, 24, 32) gives a track of channels.
inline StreamDescription sessionFormat(int sampleFormat, uint32_t channels, double rate)
{
    StreamDescription d;
    d.sampleRate = rate;
    d.formatID = kAudioFormatLinearPCM;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    switch (sampleFormat) {
    case 8:
        d.formatFlags = 0x2C, d.bitsPerChannel = 8, d.bytesPerFrame = 1;
        break;
    case 16:
        d.formatFlags = channels > 1 ? 0x2C : 0x0C, d.bitsPerChannel = 16, d.bytesPerFrame = 2;
        break;
    case 24:
        d.formatFlags = channels == 1 ? 0xC0C : 0xC2C, d.bitsPerChannel = 32, d.bytesPerFrame = 4;
        break;
    default:
        d.formatFlags = channels > 1 ? 0x29 : 0x09, d.bitsPerChannel = 32, d.bytesPerFrame = 4;
        break;
    }
    d.bytesPerPacket = d.bytesPerFrame;
    return d;
}

// The staircase: sample value = frame index, as 16-bit (wrapping).
inline int16_t stair(uint64_t frame) { return int16_t(uint16_t(frame)); }

// Writes frames of interleaved 16-bit stereo: left the staircase, right its negation.
inline std::filesystem::path writeStaircaseRaw(const std::filesystem::path& path, uint64_t frames)
{
    std::vector<int16_t> samples;
    samples.reserve(frames * 2);
    for (uint64_t i = 0; i < frames; ++i) {
        samples.push_back(stair(i));
        samples.push_back(int16_t(-stair(i)));
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    return path;
}

// Runs ffmpeg quietly; fails the test when it does.
inline void ffmpeg(const std::string& arguments)
{
    ASSERT_EQ(TestSupport::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1"), 0)
        << arguments;
}

// An audio file with the stereo staircase at 44100 Hz, encoded with codec.
inline std::filesystem::path staircaseFile(
    const std::string& name, const std::string& codec, uint64_t frames, int channels = 2)
{
    const auto raw = writeStaircaseRaw(TestSupport::home() / (name + ".raw"), frames);
    const auto out = TestSupport::home() / name;
    ffmpeg("-f s16le -ar 44100 -ac 2 -i '" + raw.string() + "' -ac " + std::to_string(channels) + " -c:a " + codec
        + " '" + out.string() + "'");
    return out;
}

// A mono 16-bit PCM WAV file written by hand, at any rate its header may claim (1 Hz
// makes a few kilobytes state hours of audio), its samples one constant level.
inline std::filesystem::path handWrittenMonoWave(const std::filesystem::path& path, uint32_t rate, uint32_t dataBytes)
{
    auto le = [](uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += char(value >> (8 * i));
        return out;
    };
    const std::string header = "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2)
        + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4);
    std::ofstream(path, std::ios::binary) << header << std::string(dataBytes, '\x10');
    return path;
}

struct ProbedStream {
    int channels = 0;
    int sampleRate = 0;
    long long frames = 0;
};

// What ffprobe reads from a WAV file: channels, rate and frame count.
inline ProbedStream probe(const std::filesystem::path& file)
{
    std::string out;
    TestSupport::run("ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate,duration_ts "
                     "-of default=noprint_wrappers=1 '"
            + file.string() + "'",
        &out);
    ProbedStream probed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::sscanf(line.c_str(), "sample_rate=%d", &probed.sampleRate);
        std::sscanf(line.c_str(), "channels=%d", &probed.channels);
        std::sscanf(line.c_str(), "duration_ts=%lld", &probed.frames);
    }
    return probed;
}

// The samples a segment's channel plays, as T.
template <typename T> std::vector<T> channelSamples(const KRAudioSegment& segment, size_t channel)
{
    const AudioBuffer buffer = segment.audioBufferList().buffers[channel];
    std::vector<T> samples(buffer.dataByteSize / sizeof(T));
    if (!samples.empty()) // sample data lies at odd addresses (46-byte header): copy, never cast
        std::memcpy(samples.data(), buffer.data, samples.size() * sizeof(T));
    return samples;
}

inline size_t filesIn(const std::filesystem::path& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

inline size_t wavFilesIn(const std::filesystem::path& folder)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().extension() == ".wav";
    return count;
}

// The samples of a float session's segment file: 0.25 throughout but for `nan` NaNs,
// `infinities` infinities (half of each sign), `huge` samples of 1e30 (all three corrupt)
// and `loud` samples at the bound of what a recording holds (half of each sign, not
// corrupt), in runs from frame `first` on.
inline std::vector<float> floatSamples(
    size_t frames, size_t nan, size_t infinities, size_t huge, size_t first = 1000, size_t loud = 0)
{
    std::vector<float> samples(frames, 0.25f);
    size_t at = first;
    for (size_t i = 0; i < nan && at < frames; ++i)
        samples[at++] = std::nanf("");
    for (size_t i = 0; i < infinities && at < frames; ++i)
        samples[at++] = i % 2 ? -HUGE_VALF : HUGE_VALF;
    for (size_t i = 0; i < huge && at < frames; ++i)
        samples[at++] = 1e30f;
    for (size_t i = 0; i < loud && at < frames; ++i)
        samples[at++] = i % 2 ? -VNSampleRule::kLoudestSample : VNSampleRule::kLoudestSample;
    return samples;
}

// The files of one track of a session folder written by hand: each file's name and
// samples, one segment per file.
using FloatTrackFiles = std::vector<std::pair<std::string, std::vector<float>>>;

// A session folder of 32-bit float samples at 44100 Hz written by hand, as a package or
// a copy of a folder brings it (the import's check never saw its files): one mono track
// per entry of `tracks` ("T1", "T2" ...), each at full volume in the centre on the main
// output, one segment per file in the order given, end to end from 0, each playing the
// whole of its file.
inline void writeFloatSessionFolderOfTracks(
    const std::filesystem::path& folder, const std::vector<FloatTrackFiles>& tracks)
{
    constexpr double kRate = 44100;
    std::filesystem::create_directories(folder);
    const StreamDescription format = sessionFormat(32, 1, kRate);
    std::string trackList, busList;
    for (size_t t = 0; t < tracks.size(); ++t) {
        std::string segments;
        double location = 0;
        for (const auto& [name, samples] : tracks[t]) {
            const uint32_t bytes = uint32_t(samples.size() * sizeof(float));
            uint8_t header[kKRWaveHeaderSize];
            KRInitWaveHeader(header, &format);
            KRPatchWaveHeaderSizes(header, bytes);
            std::ofstream out(folder / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(header), sizeof header);
            out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
            const double duration = double(samples.size()) / kRate;
            std::ostringstream segment;
            segment.precision(17);
            segment << (segments.empty() ? "" : ", ") << R"({"Range": {"Location": )" << location << R"(, "Duration": )"
                    << duration << R"(}, "Files": [{"FileName": ")" << name << R"(", "Range": {"Offset": )"
                    << kKRWaveHeaderSize << R"(, "Length": )" << bytes << "}}]}";
            segments += segment.str();
            location += duration;
        }
        const std::string track = "T" + std::to_string(t + 1);
        trackList
            += (t ? ", " : "") + (R"({"Name": ")" + track + R"(", "Type": "Mono", "Segments": [)") + segments + "]}";
        busList
            += (t ? ", " : "") + (R"({"Name": ")" + track + R"(", "Volume": 1, "Pan": [0, 0], "Output": "output"})");
    }
    std::ofstream(folder / "Session.json") << R"({"SampleRate": 44100, "SampleFormat": 32, "Tempo": 120})";
    std::ofstream(folder / "Tracks.json") << "[" << trackList << "]";
    std::ofstream(folder / "Buses.json") << "[" << busList << "]";
}

// The same with one track.
inline void writeFloatSessionFolder(const std::filesystem::path& folder, const FloatTrackFiles& files)
{
    writeFloatSessionFolderOfTracks(folder, { files });
}

} // namespace SegmentFixtures
