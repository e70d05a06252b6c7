#pragma once

// Reads local audio files of any format FFmpeg decodes, for the engine's own needs
// (sound kits) and the model's imports. Only the file protocol and demuxers that read
// nothing but the file itself are allowed: a file never decides what else is opened.
//
// Threads: any but the render thread; each call is independent.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct AVFormatContext;
struct AVCodec;

// Opens `url` for reading its best audio stream with the restrictions above. Answers
// the stream's index, or a negative FFmpeg status; the caller closes *input either way.
int VNOpenAudioInput(const std::filesystem::path& url, AVFormatContext** input, const AVCodec** codec);

class VNAudioFileDecoder {
public:
    enum class Status { Decoded, CannotOpen, CannotConvert, CannotRead, Refused };

    // Receives a block of planar float samples: `planes[c]` for c < channels, `frames` each.
    // Answering false stops the decoding (Refused).
    using Sink = std::function<bool(const float* const* planes, uint32_t channels, size_t frames)>;

    // Decodes the whole file at `sampleRate` (the SoX resampler where the rate differs),
    // keeping the file's channels as they are: no mixing, so a mono file stays one
    // channel at unity. `frames` counts the frames handed to the sink.
    // The sample rate and channel count of the file's best audio stream.
    static bool probe(const std::filesystem::path& url, double* sampleRate, uint32_t* channels);

    static Status decode(const std::filesystem::path& url, double sampleRate, const Sink& sink,
                         uint64_t* frames = nullptr, std::string* message = nullptr);
};
