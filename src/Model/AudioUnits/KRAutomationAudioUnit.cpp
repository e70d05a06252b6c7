/*
 * Drives each cycle from the top of the graph. It begins the transport clock's cycle, passes a new
 * seek to every recorder, applies each bus track's automated volume and pan to the mixer inputs
 * its routes name, pulls the provider, then ends the cycle. The clock comes from the plan when it
 * has one, so the units below read the same position. Automated values reach the tracks in two
 * steps: the render thread stores them in atomic Shown slots, and a main-loop drain, realtime
 * only, copies the changed ones into the track and posts a notification. initialize() copies
 * recorders and routes out of the plan, so setPlan and setBuses come first.
 */
#include "KRAutomationAudioUnit.h"

#include "KRBusMixerAudioUnit.h"
#include "KRModel.h"
#include "KRRecordingAudioUnit.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRSoundTrack.h"
#include "KRTrackAudioUnit.h"
#include "KRMainLoopDrain.h"

#include <cmath>

// Uses the first segment whose half-open range holds the position; outside every segment, or
// outside its fades, the result is 1.
float KRTrackFadeDimmer(const KRSoundTrack& track, double position) noexcept
{
    const auto snapshot = track.segmentsSnapshot();
    if (!snapshot)
        return 1.0f;
    for (const KRSegmentSnapshot& segment : snapshot->segments) {
        const double start = segment.range.location, end = start + segment.range.duration;
        if (!(start <= position && position < end))
            continue;
        float gain;
        return KRTrackAudioUnit::fadeGain(segment, position, gain) ? gain : 1.0f;
    }
    return 1.0f;
}

std::vector<KRRecordingAudioUnit*> KRGraphPlan::recorders() const
{
    std::vector<KRRecordingAudioUnit*> all(soundRecorders.begin(), soundRecorders.end());
    all.insert(all.end(), musicRecorders.begin(), musicRecorders.end());
    return all;
}

// The pointers point into the plan's routes, so they are valid only while that plan lives.
std::vector<const KRGraphRoute*> KRGraphPlan::outputRoutesOf(const KRSoundBus* bus) const
{
    std::vector<const KRGraphRoute*> found;
    for (const KRGraphRoute& route : routes)
        if (route.bus == bus && route.output)
            found.push_back(&route);
    return found;
}

KRAutomationAudioUnit::KRAutomationAudioUnit()
    : m_clock(std::make_shared<KRTransportClock>())
{
}

KRAutomationAudioUnit::~KRAutomationAudioUnit()
{
    if (m_publishTimer)
        m_publishTimer->invalidate();
}

void KRAutomationAudioUnit::setBuses(std::vector<std::shared_ptr<KRSoundTrack>> buses) { m_buses = std::move(buses); }

void KRAutomationAudioUnit::setPlan(std::shared_ptr<const KRGraphPlan> plan)
{
    m_plan = std::move(plan);
    // A plan without a clock keeps the current one, which at first is the constructor's own.
    if (m_plan && m_plan->clock)
        m_clock = m_plan->clock;
}

bool KRAutomationAudioUnit::initialize()
{
    // A second initialize only repeats the base call and leaves the recorders and track entries as
    // they were.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    m_clock->setSampleRate(outputStreamFormat()->sampleRate);
    m_recorders = m_plan ? m_plan->recorders() : std::vector<KRRecordingAudioUnit*> {};
    // Taking the current generation keeps the first render from treating an earlier seek as new.
    m_seenGeneration = m_clock->seekGeneration();
    m_tracks.clear();
    for (const auto& track : m_buses) {
        if (!track)
            continue;
        auto entry = std::make_unique<TrackAutomation>();
        entry->track = track;
        if (m_plan)
            entry->routes = m_plan->outputRoutesOf(track.get());
        m_tracks.push_back(std::move(entry));
    }
    return true;
}

bool KRAutomationAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    // Only a realtime run follows the model's position.
    if (m_realtime && m_model)
        m_clock->seek(m_model->currentPosition());
    if (m_realtime && MainRunLoop::isMainThread() && !m_publishTimer)
        m_publishTimer = KRScheduleMainLoopDrain(*this, &KRAutomationAudioUnit::publishAutomationValues);
    return true;
}

void KRAutomationAudioUnit::stop()
{
    m_clock->seek(0);
    VNAudioUnit::stop();
    if (m_publishTimer) {
        m_publishTimer->invalidate();
        m_publishTimer.reset();
        // A last drain after cancelling delivers what the render thread stored since the timer's
        // last run.
        publishAutomationValues();
    }
}

void KRAutomationAudioUnit::publish(Shown& shown, float value) noexcept
{
    // Repeats are skipped, so the main loop sees only real changes; offline renders publish
    // nothing. The release store on `changed` pairs with the acquire exchange in
    // publishAutomationValues, so the value is visible once the flag is.
    if (!m_realtime || (shown.any && shown.last == value))
        return;
    shown.any = true;
    shown.last = value;
    shown.value.store(value, std::memory_order_relaxed);
    shown.changed.store(true, std::memory_order_release);
}

void KRAutomationAudioUnit::applyAutomation(TrackAutomation& entry, double position) noexcept
{
    const KRSoundTrack& track = *entry.track;
    const auto automation = track.automationSnapshot();
    if (!automation)
        return;
    for (const auto& parameter : automation->parameters) {
        const std::string_view name = parameter.name;
        if (name == kKRVolumeParameter) {
            // Disabled automation falls back to the track's own volume, which is applied but not
            // published back to it. The fade dimmer multiplies the volume either way: 0.8 in a
            // fade at 0.5 sets 0.4 on every route.
            const float value = parameter.enabled
                ? KRAutomationValueAt(parameter.marks.data(), parameter.marks.size(), position)
                : track.volume();
            // A NaN leaves the mixers as they were.
            if (std::isnan(value))
                continue;
            const float gain = value * KRTrackFadeDimmer(track, position);
            for (const KRGraphRoute* route : entry.routes)
                route->mixer->setVolume(gain, route->input);
            if (parameter.enabled)
                publish(entry.volume, value);
        } else if (name == kKRLeftPanParameter || name == kKRRightPanParameter) {
            if (!parameter.enabled)
                continue;
            const float value = KRAutomationValueAt(parameter.marks.data(), parameter.marks.size(), position);
            if (std::isnan(value))
                continue;
            // A value v becomes the pan 2v − 1: 0.25 gives −0.5, and 0.5 gives 0.
            const float pan = value * 2.0f - 1.0f;
            const unsigned channel = name == kKRLeftPanParameter ? 0 : 1;
            for (const KRGraphRoute* route : entry.routes)
                if (route->channel == channel)
                    route->mixer->setPan(pan, route->input);
            publish(channel == 0 ? entry.leftPan : entry.rightPan, pan);
        }
        // Send levels are recorded and edited, never applied.
    }
}

VNStatus KRAutomationAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    m_clock->beginCycle();
    const double position = m_clock->cyclePosition();
    // Comparing generations rather than using a flag means that several seeks between two cycles
    // reach the recorders once, at this cycle's position.
    if (m_clock->seekGeneration() != m_seenGeneration) {
        m_seenGeneration = m_clock->seekGeneration();
        for (KRRecordingAudioUnit* recorder : m_recorders)
            recorder->applySeekOnRenderThread(position);
    }
    // Automation is set before the pull, so the mixers below use this cycle's values.
    for (auto& entry : m_tracks)
        applyAutomation(*entry, position);
    VNStatus status = 0;
    if (m_provider)
        status = pull(*m_provider, ioData, frames, timestamp, flags);
    else
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    m_clock->endCycle(frames);
    return status;
}

void KRAutomationAudioUnit::publishAutomationValues()
{
    for (auto& entry : m_tracks) {
        bool changed = false;
        // The exchange clears each flag, so a value is applied once and each changed track gets
        // one notification per drain.
        if (entry->volume.changed.exchange(false, std::memory_order_acquire)) {
            entry->track->setVolume(entry->volume.value.load(std::memory_order_relaxed));
            changed = true;
        }
        if (entry->leftPan.changed.exchange(false, std::memory_order_acquire)) {
            entry->track->setLeftPan(entry->leftPan.value.load(std::memory_order_relaxed));
            changed = true;
        }
        if (entry->rightPan.changed.exchange(false, std::memory_order_acquire)) {
            entry->track->setRightPan(entry->rightPan.value.load(std::memory_order_relaxed));
            changed = true;
        }
        if (!changed)
            continue;
        // With a model the notification is posted asynchronously through it; without one it is
        // posted at once on the default center.
        if (m_model)
            m_model->postAsyncNotificationName(KRSoundTrackParametersDidChangeNotification,
                std::static_pointer_cast<void>(entry->track));
        else
            NotificationCenter::defaultCenter().post(KRSoundTrackParametersDidChangeNotification, entry->track.get());
    }
}
