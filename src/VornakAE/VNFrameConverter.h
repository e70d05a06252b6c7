#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Turns decoded FFmpeg frames into one sample format, rate and channel count, whatever
// shape each frame comes in. Every reader of audio files and streams converts through
// it: the segment import, the file decoder of kits and file inputs, the encoders'
// source reader and the internet-radio input.
//
// A stream may change its channel count, rate or sample format between two frames (MPEG
// audio switching between stereo and mono, a station changing its stream). The
// libswresample context is made for one input shape and reads as many planes as it was
// made for, so each frame's shape is compared with the one the context was made for
// before it is fed: on a change the context is drained (nothing it holds is lost) and
// made again for the new shape, or, where the output cannot follow (unmixed channels,
// or a reader that promised one shape), the frame is refused.
//
// Corrupt float input (VNSampleRule: NaN, infinities, numbers beyond +120 dBFS, from a
// damaged file or a broken encoder) is converted as silence, never as a full-scale
// sample; corruptSamples() counts them. Into an integer format, float input beyond full
// scale is clipped before it is converted.
//
// What the converter holds at once does not grow with what a file claims: the sink
// hears the output in pieces of at most kChunkFrames frames, so a reader that stores as
// it goes and checks for a cancel at each piece stays within a few megabytes and
// answers at once.
//
// Threads: one object per decoding thread, never the render thread (it allocates).

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <cstdint>
#include <functional>
#include <vector>

struct AVFrame;
struct SwrContext;

class VNFrameConverter {
public:
    // The frames one call of the sink receives at most (see above).
    static constexpr int kChunkFrames = 65536;

    enum class Channels {
        Unmixed, // as many as the first frame has, channel n to channel n; a later count is refused
        Exactly, // `count`, mixed from the frame's layout
        AtMost, // the frame's count up to `count`, mixed down beyond it
    };
    enum class OnChange {
        Follow, // drain and convert on from the new shape
        Refuse, // the first shape is the only one
    };
    struct Output {
        AVSampleFormat format = AV_SAMPLE_FMT_FLTP;
        int rate = 0; // 0: the input's own (no resampling)
        Channels channels = Channels::Unmixed;
        int count = 0;
        OnChange onChange = OnChange::Follow;
        // Resample in float: faster than 32-bit integers, exact for 8-, 16- and 24-bit input.
        bool floatInside = false;
    };
    enum class Failure {
        None,
        Setup, // the resampler could not be made for the input (status: FFmpeg's)
        Changed, // the shape changed where it may not
        Convert, // libswresample failed (status: FFmpeg's)
        Memory,
        Sink, // the sink answered false
    };
    // Receives converted samples: one plane per channel for a planar format, else one
    // interleaved plane; `frames` samples each.
    using Sink = std::function<bool(uint8_t* const* planes, int channels, int frames)>;

    explicit VNFrameConverter(const Output& output);
    ~VNFrameConverter();
    VNFrameConverter(const VNFrameConverter&) = delete;
    VNFrameConverter& operator=(const VNFrameConverter&) = delete;

    // Makes the converter for input of this shape ahead of the first frame (a reader
    // that announces its channels before reading); otherwise the first frame does.
    bool prepare(int format, int rate, const AVChannelLayout& layout);
    // Converts the first `frames` samples of `frame` and hands them to `sink`.
    bool convert(const AVFrame& frame, int frames, const Sink& sink);
    // Hands over what the resampler still holds (at the end of the input).
    bool drain(const Sink& sink);

    Failure failure() const { return m_failure; }
    int status() const { return m_status; }
    // Input samples so far that were corrupt, converted as silence.
    uint64_t corruptSamples() const { return m_corrupt; }

private:
    bool fail(Failure failure, int status);
    bool ensurePlanes(int samples);
    bool run(const uint8_t** input, int samples, const Sink& sink);
    // One swr_convert of `samples` (null: the drain) into the planes, handed to the sink:
    // the frames made, or -1 on a failure.
    int convertPiece(const uint8_t** input, int samples, const Sink& sink);
    // The frame's planes, or copies with every corrupt sample silenced (and, to an integer
    // output, every one beyond full scale clipped) when it has any.
    const uint8_t** soundPlanes(const AVFrame& frame, int frames);

    Output m_output;
    SwrContext* m_resampler = nullptr;
    // The input shape the resampler was made for.
    int m_inFormat = -1;
    int m_inRate = 0;
    AVChannelLayout m_inLayout {};
    int m_outChannels = 0;
    std::vector<uint8_t*> m_planes;
    int m_capacity = 0;
    int m_planeChannels = 0; // the output channels the planes were sized for
    Failure m_failure = Failure::None;
    int m_status = 0;
    uint64_t m_corrupt = 0;
    std::vector<std::vector<uint8_t>> m_cleaned;
    std::vector<const uint8_t*> m_cleanedPlanes;
    std::vector<const uint8_t*> m_slicePlanes;
};
