#include "KRTrackGain.h"

#include "KRSoundTrack.h"
#include "KRTrackAudioUnit.h"
#include "VNMixerAudioUnit.h"

#include <algorithm>
#include <cmath>

namespace {

// An automation parameter that applies: enabled and with marks.
const KRAutomationSnapshot::Parameter* applied(const KRAutomationSnapshot* automation, std::string_view name)
{
    if (!automation)
        return nullptr;
    const KRAutomationSnapshot::Parameter* parameter = automation->find(name);
    return parameter && parameter->enabled && !parameter->marks.empty() ? parameter : nullptr;
}

// The values of a parameter at frames first .. first + frames - 1, exactly as
// KRAutomationValueAt gives them at each frame's time, walking the marks once.
void valuesAt(
    const KRAutomationSnapshot::Parameter& parameter, uint64_t first, uint64_t frames, double rate, float* out) noexcept
{
    const KRAutomationMark* marks = parameter.marks.data();
    const KRAutomationMark* end = marks + parameter.marks.size();
    const double start = double(first) / rate;
    const KRAutomationMark* later
        = std::upper_bound(marks, end, start, [](double t, const KRAutomationMark& mark) { return t < mark.time; });
    for (uint64_t i = 0; i < frames; ++i) {
        const double t = double(first + i) / rate;
        while (later != end && !(t < double(later->time)))
            ++later;
        out[i] = KRAutomationValueBefore(marks, end, later, t);
    }
}

float finiteOr(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// The level of a send that is not stored (0), and the pan of every send.
std::shared_ptr<KRParameter> sendParameter(const KRSoundBus& bus, const std::string& send)
{
    std::shared_ptr<KRParameter> level = bus.sendParameter(send);
    return level ? level : std::make_shared<KRParameter>(std::string(kKRSendParameterPrefix) + send, 0.0f);
}

const std::shared_ptr<KRParameter>& centre()
{
    static const std::shared_ptr<KRParameter> parameter = std::make_shared<KRParameter>(std::string(), 0.0f);
    return parameter;
}

} // namespace

KRTrackGain::KRTrackGain(
    std::shared_ptr<KRSoundBus> bus, std::shared_ptr<KRTransportClock> clock, double sampleRate, std::string send)
    : m_clock(std::move(clock))
    , m_fadesOf(dynamic_cast<const KRSoundTrack*>(bus.get()))
    , m_heldParameters { send.empty() ? bus->volumeParameter() : sendParameter(*bus, send),
        send.empty() ? bus->leftPanParameter() : centre(), send.empty() ? bus->rightPanParameter() : centre() }
    , m_send(std::move(send))
    , m_volumeParameter(m_send.empty() ? std::string(kKRVolumeParameter) : std::string(kKRSendParameterPrefix) + m_send)
    , m_rate(sampleRate > 0 ? sampleRate : 44100.0)
    , m_frames(std::make_unique<Frames>())
{
    m_bus = std::move(bus);
    m_volume = m_heldParameters[0].get();
    m_pans[0] = m_heldParameters[1].get();
    m_pans[1] = m_heldParameters[2].get();
}

void KRTrackGain::keepSnapshotsAsTheyAre()
{
    m_keepsSnapshots = true;
    for (std::shared_ptr<KRParameter>& parameter : m_heldParameters)
        if (parameter != centre())
            parameter = parameter->frozenCopy();
    m_volume = m_heldParameters[0].get();
    m_pans[0] = m_heldParameters[1].get();
    m_pans[1] = m_heldParameters[2].get();
    m_automation.refresh(m_bus->automationPublisher());
    takeAutomation();
    if (m_fadesOf)
        m_segments.refresh(m_fadesOf->segmentsPublisher());
}

void KRTrackGain::takeAutomation() noexcept
{
    const KRAutomationSnapshot* parameters = m_automation.get();
    m_volumeCurve = applied(parameters, m_volumeParameter);
    m_panCurves[0] = m_send.empty() ? applied(parameters, kKRLeftPanParameter) : nullptr;
    m_panCurves[1] = m_send.empty() ? applied(parameters, kKRRightPanParameter) : nullptr;
}

void KRTrackGain::release() noexcept
{
    m_automation.release();
    m_segments.release();
    m_spans.of = nullptr;
    m_quietOf = nullptr;
    m_steady = false;
}

void KRTrackGain::compute(uint64_t frames) noexcept
{
    m_steady = false;
    const uint64_t first = m_stampFrame;
    // The snapshots are kept from cycle to cycle; what is found in them, until another
    // is published.
    if (m_automation.refresh(m_bus->automationPublisher(), m_keepsSnapshots))
        takeAutomation();
    if (m_fadesOf
        && (m_segments.refresh(m_fadesOf->segmentsPublisher(), m_keepsSnapshots) || m_spans.of != m_segments.get())) {
        m_spans.fill(m_segments.get(), m_rate);
        m_quietOf = nullptr; // found in another snapshot, which may have had this address
    }
    const KRAutomationSnapshot::Parameter* volumeCurve = m_volumeCurve;
    const KRAutomationSnapshot::Parameter* const* panCurves = m_panCurves;

    // What was set, moved to across this cycle when it changed since the last one.
    const float volume = finiteOr(m_volume->value(), 0.0f);
    const float pans[2] = { finiteOr(m_pans[0]->value(), 0.0f), finiteOr(m_pans[1]->value(), 0.0f) };
    const float fromVolume = m_hasLast ? m_lastVolume : volume;
    const float fromPans[2] = { m_hasLast ? m_lastPans[0] : pans[0], m_hasLast ? m_lastPans[1] : pans[1] };
    m_hasLast = true;
    m_lastVolume = volume;
    m_lastPans[0] = pans[0];
    m_lastPans[1] = pans[1];
    if (frames == 0)
        return;
    const float step = 1.0f / float(frames);
    float* const perFrame = m_frames->gain; // the gain before pan, frame by frame

    // The gain before pan: worked out frame by frame only when it moves in this cycle.
    bool gainVaries = false;
    if (volumeCurve) {
        valuesAt(*volumeCurve, first, frames, m_rate, perFrame);
        gainVaries = true;
    } else if (fromVolume != volume) {
        for (uint64_t i = 0; i < frames; ++i)
            perFrame[i] = fromVolume + (volume - fromVolume) * step * float(i);
        gainVaries = true;
    }
    m_automated.volume = volumeCurve != nullptr;
    if (volumeCurve)
        m_automated.volumeValue = perFrame[0];

    // The fades of the segments playing this cycle's frames.
    const KRTrackSnapshot* segments = m_segments.get();
    const int64_t cycleFrom = int64_t(first), cycleTo = cycleFrom + int64_t(frames);
    const bool quiet = !m_fadesOf || (segments && (quietOver(cycleFrom, cycleTo) || findQuiet(cycleFrom, cycleTo)));
    if (segments && !quiet) {
        KRTrackAudioUnit::forEachOwner(m_spans, *segments, m_rate, int64_t(first), int64_t(first + frames),
            [&](const KRTrackAudioUnit::Span& owner, int64_t from, int64_t to) {
                if (!owner.segment)
                    return;
                const KRSegmentSnapshot& segment = *owner.segment;
                const double start = segment.range.location, end = start + segment.range.duration;
                const bool fadesIn
                    = segment.fadeInInterval > 0 && double(from) / m_rate - start < segment.fadeInInterval;
                const bool fadesOut
                    = segment.fadeOutInterval > 0 && end - double(to - 1) / m_rate < segment.fadeOutInterval;
                if (!fadesIn && !fadesOut)
                    return;
                for (int64_t f = from; f < to; ++f) {
                    float fade;
                    if (KRTrackAudioUnit::fadeGain(segment, double(f) / m_rate, fade)) {
                        if (!gainVaries) {
                            std::fill(perFrame, perFrame + frames, volume);
                            gainVaries = true;
                        }
                        perFrame[uint64_t(f) - first] *= fade;
                    }
                }
            });
    }
    const float level = gainVaries ? perFrame[frames - 1] : volume;

    // Pans, and the gains into left and right per channel.
    for (unsigned channel = 0; channel < 2; ++channel) {
        VNGainBlock& block = m_blocks[channel];
        float* left = m_frames->out[channel][0];
        float* right = m_frames->out[channel][1];
        const KRAutomationSnapshot::Parameter* panCurve = panCurves[channel];
        (channel == 0 ? m_automated.leftPan : m_automated.rightPan) = panCurve != nullptr;
        if (panCurve) {
            valuesAt(*panCurve, first, frames, m_rate, left); // the values, turned into gains below
            (channel == 0 ? m_automated.leftPanValue : m_automated.rightPanValue) = left[0] * 2.0f - 1.0f;
        }
        const float from = fromPans[channel], to = pans[channel];
        const bool panMoves = panCurve || from != to;
        float l = 0, r = 0;
        // The law's cos and sin only when the pan moved.
        if (!panMoves) {
            if (!(m_panned[channel] == to)) {
                VNMixerAudioUnit::panGains(to, 1, m_panGains[channel][0], m_panGains[channel][1]);
                m_panned[channel] = to;
            }
            l = m_panGains[channel][0];
            r = m_panGains[channel][1];
        }
        if (!panMoves && !gainVaries) {
            block = { nullptr, nullptr, true, volume * l, volume * r, level };
            continue;
        }
        for (uint64_t i = 0; i < frames; ++i) {
            if (panMoves)
                VNMixerAudioUnit::panGains(
                    panCurve ? left[i] * 2.0f - 1.0f : from + (to - from) * step * float(i), 1, l, r);
            const float gain = gainVaries ? perFrame[i] : volume;
            left[i] = gain * l;
            right[i] = gain * r;
        }
        block = { left, right, false, 0, 0, level };
    }
    // Cycles to come inside the quiet stretch keep these gains while nothing is set or
    // published (staysSteady). Constant blocks: no automation, nothing moving.
    m_steady = quiet && m_blocks[0].constant && m_blocks[1].constant;
}

bool KRTrackGain::findQuiet(int64_t from, int64_t to) noexcept
{
    const KRTrackSnapshot* segments = m_segments.get();
    if (!segments || m_spans.of != segments || !m_spans.complete)
        return false;
    int64_t quietFrom = INT64_MIN, quietTo = INT64_MAX;
    // Each fade's frames [start, end), a frame wider than fadeGain's test of a frame's
    // time makes them; it is exact past that margin, where a cycle is walked.
    auto fades = [&](int64_t start, int64_t end) {
        if (start >= end)
            return false;
        if (start < to && end > from)
            return true;
        if (end <= from)
            quietFrom = std::max(quietFrom, end);
        else
            quietTo = std::min(quietTo, start);
        return false;
    };
    // The frame past `seconds` (after: a frame on; before: a frame back), inside a span.
    auto frameAt = [this](double seconds, bool after, int64_t lowest, int64_t highest) {
        const double frame = after ? std::ceil(seconds * m_rate) + 1 : std::floor(seconds * m_rate) - 1;
        if (!std::isfinite(frame))
            return after ? highest : lowest;
        return int64_t(std::clamp(frame, double(lowest), double(highest)));
    };
    for (size_t i = 0; i < m_spans.count; ++i) {
        const KRTrackAudioUnit::Span& span = m_spans.spans[i];
        const KRSegmentSnapshot& segment = *span.segment;
        const double start = segment.range.location, end = start + segment.range.duration;
        if (segment.fadeInInterval > 0
            && fades(span.start, frameAt(start + segment.fadeInInterval, true, span.start, span.end)))
            return false;
        if (segment.fadeOutInterval > 0
            && fades(frameAt(end - segment.fadeOutInterval, false, span.start, span.end), span.end))
            return false;
    }
    m_quietOf = segments;
    m_quietFrom = quietFrom;
    m_quietTo = quietTo;
    return true;
}
