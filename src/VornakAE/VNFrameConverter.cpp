#include "VNFrameConverter.h"

#include "Log.h"
#include "VNSampleFormat.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>

VNFrameConverter::VNFrameConverter(const Output& output)
    : m_output(output)
{
}

VNFrameConverter::~VNFrameConverter()
{
    swr_free(&m_resampler);
    av_channel_layout_uninit(&m_inLayout);
    for (uint8_t* plane : m_planes)
        av_free(plane);
}

bool VNFrameConverter::fail(Failure failure, int status)
{
    m_failure = failure;
    m_status = status;
    return false;
}

bool VNFrameConverter::prepare(int format, int rate, const AVChannelLayout& layout)
{
    const int count = layout.nb_channels;
    if (count < 1 || rate <= 0 || format < 0)
        return fail(Failure::Setup, AVERROR_INVALIDDATA);
    swr_free(&m_resampler);
    av_channel_layout_uninit(&m_inLayout);
    av_channel_layout_copy(&m_inLayout, &layout);
    m_inFormat = format;
    m_inRate = rate;

    AVChannelLayout in {}, out {};
    if (m_output.channels == Channels::Unmixed) {
        // Both sides unspecified with one count: the resampler maps channel n to n.
        in.order = out.order = AV_CHANNEL_ORDER_UNSPEC;
        in.nb_channels = out.nb_channels = count;
    } else {
        if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in, count);
        else
            av_channel_layout_copy(&in, &layout);
        const int wanted = m_output.channels == Channels::Exactly ? m_output.count : std::min(count, m_output.count);
        // The same count passes through as it is; only another count is mixed.
        if (wanted == count)
            av_channel_layout_copy(&out, &in);
        else
            av_channel_layout_default(&out, std::max(wanted, 1));
    }
    m_outChannels = out.nb_channels;
    int status = swr_alloc_set_opts2(&m_resampler, &out, m_output.format, m_output.rate ? m_output.rate : rate, &in,
        AVSampleFormat(format), rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    // Never libswresample's own engine, which leaves audible artefacts.
    if (status >= 0)
        status = av_opt_set_int(m_resampler, "resampler", SWR_ENGINE_SOXR, 0);
    if (status >= 0 && m_output.floatInside)
        status = av_opt_set_sample_fmt(m_resampler, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    if (status >= 0)
        status = swr_init(m_resampler);
    if (status < 0) {
        swr_free(&m_resampler);
        return fail(Failure::Setup, status);
    }
    return true;
}

bool VNFrameConverter::convert(const AVFrame& frame, int frames, const Sink& sink)
{
    if (m_resampler
        && (frame.format != m_inFormat || frame.sample_rate != m_inRate
            || av_channel_layout_compare(&frame.ch_layout, &m_inLayout) != 0)) {
        const bool reshaped = frame.format != m_inFormat || frame.sample_rate != m_inRate
            || frame.ch_layout.nb_channels != m_inLayout.nb_channels;
        if (reshaped && m_output.onChange == OnChange::Refuse)
            return fail(Failure::Changed, AVERROR_INVALIDDATA);
        if (!drain(sink))
            return false;
        if (m_output.channels == Channels::Unmixed && frame.ch_layout.nb_channels != m_outChannels)
            return fail(Failure::Changed, AVERROR(EINVAL));
        if (reshaped)
            logLine("The audio stream changes to %d channels at %d Hz", frame.ch_layout.nb_channels, frame.sample_rate);
        swr_free(&m_resampler);
    }
    if (!m_resampler && !prepare(frame.format, frame.sample_rate, frame.ch_layout))
        return false;
    frames = std::clamp(frames, 0, frame.nb_samples);
    return frames == 0 || run(soundPlanes(frame, frames), frames, sink);
}

namespace {

// Whether every sample is within full scale.
template <typename Sample> bool withinFullScale(const Sample* samples, size_t count)
{
    bool within = true;
    for (size_t i = 0; i < count; ++i)
        within &= samples[i] >= Sample(-1) && samples[i] <= Sample(1);
    return within;
}

template <typename Sample> void clipToFullScale(Sample* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = std::clamp(samples[i], Sample(-1), Sample(1));
}

} // namespace

const uint8_t** VNFrameConverter::soundPlanes(const AVFrame& frame, int frames)
{
    const auto format = AVSampleFormat(frame.format);
    auto** planes = const_cast<const uint8_t**>(frame.extended_data);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    if (packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL)
        return planes;
    const bool planar = av_sample_fmt_is_planar(format);
    const int count = planar ? frame.ch_layout.nb_channels : 1;
    const size_t samples = size_t(frames) * size_t(planar ? 1 : frame.ch_layout.nb_channels);
    const bool isFloat = packed == AV_SAMPLE_FMT_FLT;
    // To integers, samples beyond full scale are clipped here, where they would clip all
    // the same: libswresample's conversion turns one far beyond it (-1e6) into
    // full scale of the other sign.
    const AVSampleFormat out = av_get_packed_sample_fmt(m_output.format);
    const bool clips = out != AV_SAMPLE_FMT_FLT && out != AV_SAMPLE_FMT_DBL;
    const auto isSound = [&](const auto* plane) {
        return VNSampleFormat::corruptSamples(plane, samples) == 0 && (!clips || withinFullScale(plane, samples));
    };
    bool sound = true;
    for (int p = 0; p < count && sound; ++p)
        sound = isFloat ? isSound(reinterpret_cast<const float*>(planes[p]))
                        : isSound(reinterpret_cast<const double*>(planes[p]));
    if (sound)
        return planes;
    // The decoder's frame may be shared: the silenced samples go into copies.
    const size_t bytes = samples * size_t(av_get_bytes_per_sample(format));
    m_cleaned.resize(size_t(count));
    m_cleanedPlanes.resize(size_t(count));
    for (int p = 0; p < count; ++p) {
        std::vector<uint8_t>& copy = m_cleaned[size_t(p)];
        copy.assign(planes[p], planes[p] + bytes);
        const auto clean = [&](auto* plane) {
            m_corrupt += VNSampleFormat::silenceCorrupt(plane, samples);
            if (clips)
                clipToFullScale(plane, samples);
        };
        if (isFloat)
            clean(reinterpret_cast<float*>(copy.data()));
        else
            clean(reinterpret_cast<double*>(copy.data()));
        m_cleanedPlanes[size_t(p)] = copy.data();
    }
    return m_cleanedPlanes.data();
}

bool VNFrameConverter::drain(const Sink& sink) { return !m_resampler || run(nullptr, 0, sink); }

bool VNFrameConverter::ensurePlanes(int samples)
{
    const bool planar = av_sample_fmt_is_planar(m_output.format);
    const size_t planes = planar ? size_t(m_outChannels) : 1;
    // An interleaved plane's size follows the channel count, which a change of shape may change.
    if (samples <= m_capacity && m_planes.size() == planes && !m_planes.empty() && m_planeChannels == m_outChannels)
        return true;
    for (uint8_t*& plane : m_planes)
        av_freep(&plane);
    m_capacity = 0;
    m_planes.assign(planes, nullptr);
    const size_t bytes
        = size_t(samples) * size_t(av_get_bytes_per_sample(m_output.format)) * (planar ? 1 : size_t(m_outChannels));
    for (uint8_t*& plane : m_planes)
        if (!(plane = static_cast<uint8_t*>(av_malloc(bytes))))
            return false;
    m_capacity = samples;
    m_planeChannels = m_outChannels;
    return true;
}

bool VNFrameConverter::run(const uint8_t** input, int samples, const Sink& sink)
{
    // The output goes to the sink in pieces of at most kChunkFrames, whatever a frame's
    // input makes of it: a header claiming 1 Hz turns a few kilobytes into hours at the
    // output's rate. The resampler's own bound for a piece cannot be used to size it,
    // since it counts all the resampler holds. What does not fit waits in the resampler
    // and is taken piece by piece, without input, until a piece comes back short.
    if (!ensurePlanes(kChunkFrames))
        return fail(Failure::Memory, AVERROR(ENOMEM));
    if (!input) {
        for (;;)
            if (const int made = convertPiece(nullptr, 0, sink); made <= 0)
                return made == 0;
    }
    // The input goes in slices whose output fits a piece (one sample at least): the
    // resampler then keeps little of it waiting.
    const int outRate = m_output.rate ? m_output.rate : m_inRate;
    const int slice = int(std::clamp<int64_t>(int64_t(kChunkFrames) * m_inRate / outRate, 1, kChunkFrames));
    const auto format = AVSampleFormat(m_inFormat);
    const bool planar = av_sample_fmt_is_planar(format);
    const size_t stride = size_t(av_get_bytes_per_sample(format)) * (planar ? 1 : size_t(m_inLayout.nb_channels));
    m_slicePlanes.resize(size_t(planar ? m_inLayout.nb_channels : 1));
    for (int offset = 0; offset < samples; offset += slice) {
        for (size_t p = 0; p < m_slicePlanes.size(); ++p)
            m_slicePlanes[p] = input[p] + size_t(offset) * stride;
        int made = convertPiece(m_slicePlanes.data(), std::min(slice, samples - offset), sink);
        while (made == m_capacity)
            made = convertPiece(m_slicePlanes.data(), 0, sink);
        if (made < 0)
            return false;
    }
    return true;
}

int VNFrameConverter::convertPiece(const uint8_t** input, int samples, const Sink& sink)
{
    const int made = swr_convert(m_resampler, m_planes.data(), m_capacity, input, samples);
    if (made < 0) {
        fail(Failure::Convert, made);
        return -1;
    }
    if (made > 0 && !sink(m_planes.data(), m_outChannels, made)) {
        fail(Failure::Sink, AVERROR(ECANCELED));
        return -1;
    }
    return made;
}
