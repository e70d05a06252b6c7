#include "KRAutomationAudioUnit.h"

#include "KRModelNotifications.h"
#include "NotificationCenter.h"
#include "KRRecordingAudioUnit.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRSoundTrack.h"
#include "KRTrackGain.h"
#include "KRMainLoopDrain.h"

#include <algorithm>

std::vector<KRRecordingAudioUnit*> KRGraphPlan::recorders() const
{
    std::vector<KRRecordingAudioUnit*> all(soundRecorders.begin(), soundRecorders.end());
    all.insert(all.end(), musicRecorders.begin(), musicRecorders.end());
    return all;
}

std::vector<const KRGraphRoute*> KRGraphPlan::outputRoutesOf(const KRSoundBus* bus) const
{
    std::vector<const KRGraphRoute*> found;
    for (const KRGraphRoute& route : routes)
        if (route.bus == bus && route.output)
            found.push_back(&route);
    return found;
}

KRTrackGain* KRGraphPlan::gainOf(const KRSoundBus* bus, std::string_view send) const
{
    for (const auto& gain : gains)
        if (gain->bus().get() == bus && gain->send() == send)
            return gain.get();
    return nullptr;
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

void KRAutomationAudioUnit::setPlan(std::shared_ptr<const KRGraphPlan> plan)
{
    m_plan = std::move(plan);
    if (m_plan && m_plan->clock)
        m_clock = m_plan->clock;
}

bool KRAutomationAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    m_clock->setSampleRate(outputStreamFormat()->sampleRate);
    m_recorders = m_plan ? m_plan->recorders() : std::vector<KRRecordingAudioUnit*> {};
    m_seenGeneration = m_clock->seekGeneration();
    m_tracks.clear();
    if (m_plan)
        for (const auto& gain : m_plan->gains) {
            auto entry = std::make_unique<TrackAutomation>();
            entry->gain = gain.get();
            m_tracks.push_back(std::move(entry));
        }
    m_automating.assign(m_tracks.size(), 1);
    m_changesSeen = SnapshotPublisherBase::changes() - 1; // every track looked at first
    return true;
}

bool KRAutomationAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    if (m_realtime && m_startPosition)
        m_clock->seek(m_startPosition());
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
        publishAutomationValues();
    }
}

void KRAutomationAudioUnit::publish(Shown& shown, float value) noexcept
{
    if (!m_realtime || (shown.any && shown.last == value))
        return;
    shown.any = true;
    shown.last = value;
    shown.value.store(value, std::memory_order_relaxed);
    shown.changed.store(true, std::memory_order_release);
}

// What automation set in the cycle just rendered goes to the screens: the gains applied
// it to the audio frame by frame already.
bool KRAutomationAudioUnit::publishAutomation(TrackAutomation& entry, uint64_t frames) noexcept
{
    if (!entry.gain)
        return false;
    // A route the mixers did not pull (silent, muted) is worked out here, so what
    // automation sets is shown all the same.
    entry.gain->prepare(frames);
    const KRTrackGain::Automated& automated = entry.gain->automated();
    if (automated.volume)
        publish(entry.volume, automated.volumeValue);
    if (automated.leftPan)
        publish(entry.leftPan, automated.leftPanValue);
    if (automated.rightPan)
        publish(entry.rightPan, automated.rightPanValue);
    return automated.volume || automated.leftPan || automated.rightPan;
}

VNStatus KRAutomationAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    m_clock->beginCycle();
    const double position = m_clock->cyclePosition();
    if (m_clock->seekGeneration() != m_seenGeneration) {
        m_seenGeneration = m_clock->seekGeneration();
        for (KRRecordingAudioUnit* recorder : m_recorders)
            recorder->applySeekOnRenderThread(position);
    }
    VNStatus status = 0;
    if (m_provider)
        status = pull(*m_provider, ioData, frames, timestamp, flags);
    else
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    if (m_realtime) {
        // Whether automation applies to a track changes only with a snapshot published.
        const uint64_t changes = SnapshotPublisherBase::changes();
        const bool published = changes != m_changesSeen;
        m_changesSeen = changes;
        for (size_t i = 0; i < m_tracks.size(); ++i)
            if (published || m_automating[i])
                m_automating[i] = publishAutomation(*m_tracks[i], frames);
    }
    m_clock->endCycle(frames);
    return status;
}

void KRAutomationAudioUnit::publishAutomationValues()
{
    for (auto& entry : m_tracks) {
        KRTrackGain& gain = *entry->gain;
        KRSoundBus& bus = *gain.bus();
        bool changed = false;
        // The graph keeps what the bus now shows, so that switching automation off goes
        // on from the last automated value, as the fader or knob shows it.
        if (entry->volume.changed.exchange(false, std::memory_order_acquire)) {
            const float volume = entry->volume.value.load(std::memory_order_relaxed);
            const std::vector<std::string> sends = gain.send().empty() ? std::vector<std::string> {} : bus.sends();
            if (gain.send().empty())
                bus.setVolume(volume);
            else if (std::find(sends.begin(), sends.end(), gain.send()) != sends.end())
                bus.setVolumeForSend(volume, gain.send()); // a send removed meanwhile stays removed
            gain.setVolume(volume);
            changed = true;
        }
        if (entry->leftPan.changed.exchange(false, std::memory_order_acquire)) {
            const float pan = entry->leftPan.value.load(std::memory_order_relaxed);
            bus.setLeftPan(pan);
            gain.setPan(0, pan);
            changed = true;
        }
        if (entry->rightPan.changed.exchange(false, std::memory_order_acquire)) {
            const float pan = entry->rightPan.value.load(std::memory_order_relaxed);
            bus.setRightPan(pan);
            gain.setPan(1, pan);
            changed = true;
        }
        if (!changed)
            continue;
        if (m_parametersChanged)
            m_parametersChanged(gain.bus());
        else
            NotificationCenter::defaultCenter().post(KRSoundTrackParametersDidChangeNotification, &bus);
    }
}
