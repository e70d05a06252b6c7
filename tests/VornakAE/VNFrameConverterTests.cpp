// Frames whose shape changes mid-stream (stereo to mono and back, another rate, another
// sample format) are followed or refused as each reader asks, and never read past
// their planes (AddressSanitizer watches the frames' buffers).

#include "VNFrameConverter.h"
#include "VNSampleRule.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// av_frame_free takes the address of the pointer, so the deleter frees a copy of it; the frame and
// its buffers go with it.
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// A frame holding one DC level per channel: 0.5 on the first, -0.25 on the second.
Frame dcFrame(int channels, int rate, AVSampleFormat format, int samples)
{
    Frame frame(av_frame_alloc());
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    // Default layout for the channel count; av_frame_get_buffer then sizes the planes from the
    // format, the sample count and this layout.
    av_channel_layout_default(&frame->ch_layout, channels);
    // A null frame tells the caller the allocation failed; the tests assert on it before use.
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    const float levels[] = { 0.5f, -0.25f };
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i) {
            // Planar float puts each channel in its own plane; interleaved S16 puts every channel
            // in plane 0 at i·channels + c, e.g. 0.5 becomes 16384 and -0.25 becomes -8192.
            if (format == AV_SAMPLE_FMT_FLTP)
                reinterpret_cast<float*>(frame->extended_data[c])[i] = levels[c % 2];
            else // AV_SAMPLE_FMT_S16, interleaved
                reinterpret_cast<int16_t*>(frame->extended_data[0])[i * channels + c] = int16_t(levels[c % 2] * 32768);
        }
    return frame;
}

// What the sink collected: the channel count of each block it got and the samples of its first and
// second plane.
struct Received {
    std::vector<int> channels; // of each block
    std::vector<float> first, second;
};

} // namespace

TEST(VNFrameConverter, FollowsOrRefusesAChangeOfShapeAsAsked)
{
    using C = VNFrameConverter;
    struct Case {
        const char* reader;
        C::Output output;
        bool followsChannels; // the stereo-mono-stereo run plays through
    };
    // Each case pairs an output shape with whether the stereo, mono, stereo run is expected to
    // come through; the others must stop at the change with a Changed failure.
    const Case cases[] = {
        { "radio", { AV_SAMPLE_FMT_FLTP, 48000, C::Channels::AtMost, 2, C::OnChange::Follow, false }, true },
        { "import", { AV_SAMPLE_FMT_FLTP, 48000, C::Channels::Exactly, 2, C::OnChange::Follow, true }, true },
        { "file decoder", { AV_SAMPLE_FMT_FLTP, 48000, C::Channels::Unmixed, 0, C::OnChange::Follow, false }, false },
        { "encoders' reader", { AV_SAMPLE_FMT_FLTP, 0, C::Channels::Exactly, 2, C::OnChange::Refuse, false }, false },
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.reader);
        C converter(each.output);
        Received got;
        // Every case asks for FLTP, so planes are read as floats; a mono block has no second
        // plane, so the first one is stored on both sides.
        const C::Sink sink = [&](uint8_t* const* planes, int channels, int frames) {
            got.channels.push_back(channels);
            const auto* left = reinterpret_cast<const float*>(planes[0]);
            const auto* right = reinterpret_cast<const float*>(planes[channels > 1 ? 1 : 0]);
            got.first.insert(got.first.end(), left, left + frames);
            got.second.insert(got.second.end(), right, right + frames);
            return true;
        };
        // 4410 frames at 44.1 kHz and 4800 at 48 kHz are each a tenth of a second.
        const Frame stereo = dcFrame(2, 44100, AV_SAMPLE_FMT_S16, 4410);
        const Frame mono = dcFrame(1, 48000, AV_SAMPLE_FMT_FLTP, 4800);
        ASSERT_TRUE(stereo && mono);
        // The first frame sets the shape, so it converts in every case.
        ASSERT_TRUE(converter.convert(*stereo, stereo->nb_samples, sink));
        const size_t beforeMono = got.first.size();
        // The && stops at the first refusal, so once a change is refused nothing more is fed in
        // and nothing is drained.
        const bool followed = converter.convert(*mono, mono->nb_samples, sink)
            && converter.convert(*stereo, stereo->nb_samples, sink) && converter.drain(sink);
        EXPECT_EQ(followed, each.followsChannels);
        if (!followed) {
            EXPECT_EQ(converter.failure(), C::Failure::Changed);
            continue;
        }
        // A tenth of a second each at 48 kHz, the drained tails included.
        EXPECT_NEAR(double(got.first.size()), 3 * 4800.0, 64.0);
        // The middle of each stretch carries its levels: the stereo one on its two
        // channels, the mono one alike on both sides (the radio plays it as it is, the
        // import spreads it at -3 dB a side).
        EXPECT_NEAR(got.first[beforeMono / 2], 0.5, 1e-3);
        EXPECT_NEAR(got.second[beforeMono / 2], -0.25, 1e-3);
        // 2400 frames into the mono stretch: AtMost passes the mono block on, and the sink copies
        // it to both sides at 0.5; Exactly 2 spreads it over two channels at 0.5·√½ ≈ 0.354.
        EXPECT_NEAR(
            got.first[beforeMono + 2400], each.output.channels == C::Channels::AtMost ? 0.5 : 0.5 * M_SQRT1_2, 1e-3);
        EXPECT_EQ(got.first[beforeMono + 2400], got.second[beforeMono + 2400]);
        EXPECT_NEAR(got.second[got.second.size() - 2400], -0.25, 1e-3) << "the stereo stretch after the mono one";
    }
}

TEST(VNFrameConverter, AnEmptyOrShapelessFrameIsRefusedBeforeAnythingIsRead)
{
    VNFrameConverter converter({ AV_SAMPLE_FMT_FLTP, 48000, VNFrameConverter::Channels::AtMost, 2,
        VNFrameConverter::OnChange::Follow, false });
    // No buffer is allocated and the rate is 0, so a converter that read the planes before
    // checking the shape would touch unallocated memory.
    Frame frame(av_frame_alloc());
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 0;
    frame->nb_samples = 16;
    av_channel_layout_default(&frame->ch_layout, 2);
    // The sink must not be called; failure() reports a Setup failure, which is kept apart from a
    // change of shape.
    EXPECT_FALSE(converter.convert(*frame, 16, [](uint8_t* const*, int, int) { return true; }));
    EXPECT_EQ(converter.failure(), VNFrameConverter::Failure::Setup);
}

// Corrupt samples (not numbers, or beyond +120 dBFS) become silence and are counted, in
// every float layout and to every output; the others, even beyond full scale, convert as
// ever; the decoder's frame is left as it was.
TEST(VNFrameConverter, CorruptSamplesBecomeSilence)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double bound = VNSampleRule::kLoudestSample;
    // The corrupt values are the NaN, both infinities, 1e30 and -2·bound, five in all; 2.0 and
    // -bound are only loud and must pass unchanged.
    const std::vector<double> input = { 0.5, std::nan(""), inf, -inf, 2.0, -0.25, 1e30, -bound, -2 * bound };
    const std::vector<double> silenced = { 0.5, 0, 0, 0, 2.0, -0.25, 0, -bound, 0 };
    // Planar and packed, float and double: all four float layouts of the input.
    for (const AVSampleFormat in : { AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_DBLP, AV_SAMPLE_FMT_DBL }) {
        for (const AVSampleFormat out : { AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP }) {
            SCOPED_TRACE(std::string(av_get_sample_fmt_name(in)) + " to " + av_get_sample_fmt_name(out));
            Frame frame(av_frame_alloc());
            frame->format = in;
            frame->sample_rate = 44100;
            frame->nb_samples = int(input.size());
            av_channel_layout_default(&frame->ch_layout, 2);
            ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
            const bool planar = av_sample_fmt_is_planar(in);
            // Address of a sample: in planar layouts it is index i of the channel's own plane, in
            // packed ones it is slot i·2 + channel of plane 0.
            auto sample = [&](int channel, size_t i) -> uint8_t* {
                const size_t bytes = size_t(av_get_bytes_per_sample(in));
                return planar ? frame->extended_data[channel] + i * bytes
                              : frame->extended_data[0] + (i * 2 + channel) * bytes;
            };
            for (int c = 0; c < 2; ++c)
                for (size_t i = 0; i < input.size(); ++i) {
                    const double value = c == 0 ? input[i] : 0.125; // the second channel is all finite
                    // av_get_packed_sample_fmt maps FLTP to FLT as well, so both float layouts are
                    // written as float and both double layouts as double.
                    if (av_get_packed_sample_fmt(in) == AV_SAMPLE_FMT_FLT)
                        *reinterpret_cast<float*>(sample(c, i)) = float(value);
                    else
                        *reinterpret_cast<double*>(sample(c, i)) = value;
                }
            // Rate 0 and Unmixed; the size check further down expects one output frame for each
            // input frame.
            VNFrameConverter converter(
                { out, 0, VNFrameConverter::Channels::Unmixed, 0, VNFrameConverter::OnChange::Follow, false });
            std::vector<double> left, right;
            ASSERT_TRUE(converter.convert(*frame, frame->nb_samples, [&](uint8_t* const* planes, int, int frames) {
                for (int i = 0; i < frames; ++i) {
                    if (out == AV_SAMPLE_FMT_S16) {
                        // S16 output comes interleaved in plane 0 and is scaled back by 32768 to
                        // compare with the float values.
                        left.push_back(reinterpret_cast<int16_t*>(planes[0])[2 * i] / 32768.0);
                        right.push_back(reinterpret_cast<int16_t*>(planes[0])[2 * i + 1] / 32768.0);
                    } else {
                        left.push_back(reinterpret_cast<float*>(planes[0])[i]);
                        right.push_back(reinterpret_cast<float*>(planes[1])[i]);
                    }
                }
                return true;
            }));
            // What drain delivers is not collected; only the frames convert() delivered are
            // checked.
            ASSERT_TRUE(converter.drain([](uint8_t* const*, int, int) { return true; }));
            EXPECT_EQ(converter.corruptSamples(), 5u);
            ASSERT_EQ(left.size(), input.size());
            for (size_t i = 0; i < input.size(); ++i) {
                const double expected
                    = out == AV_SAMPLE_FMT_S16 ? std::clamp(silenced[i], -1.0, 32767 / 32768.0) : silenced[i];
                EXPECT_NEAR(left[i], expected, 1e-6) << i;
                // The second channel was 0.125 throughout and must come through unchanged.
                EXPECT_NEAR(right[i], 0.125, 1e-6) << i;
            }
            // Sample 1 of the first channel was written as NaN; finding it still NaN shows the
            // converter did its silencing in its own memory, not in the decoder's frame.
            EXPECT_TRUE(std::isnan(av_get_packed_sample_fmt(in) == AV_SAMPLE_FMT_FLT
                    ? *reinterpret_cast<float*>(sample(0, 1))
                    : *reinterpret_cast<double*>(sample(0, 1))));
        }
    }
}
