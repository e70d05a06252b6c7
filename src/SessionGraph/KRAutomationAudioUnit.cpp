/*
 * Drives the graph's transport clock and, in real time, copies what each track gain's automation
 * set during a cycle into that gain's parameters. The gain list and the recorder list are taken
 * from the plan at initialize. Each render begins a clock cycle, passes a pending seek to every
 * recorder, pulls the provider, writes automation and then ends the cycle. A main-loop drain, or a
 * final call in stop, later announces the buses whose parameters moved. The KRGraphPlan lookups
 * are linear scans of the plan's tables.
 */
#include "KRAutomationAudioUnit.h"

#include "KRMainLoopDrain.h"
#include "KRModelNotifications.h"
#include "KRMusicRecordingAudioUnit.h"
#include "KRRecordingAudioUnit.h"
#include "KRSoundRecordingAudioUnit.h"
#include "KRSoundTrack.h"
#include "KRTrackGain.h"
#include "NotificationCenter.h"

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
    // The pointers returned point into the plan's own routes vector, so they stay valid only as
    // long as the plan does.
    for (const KRGraphRoute& route : routes)
        if (route.bus == bus && route.output)
            found.push_back(&route);
    return found;
}

KRTrackGain* KRGraphPlan::gainOf(const KRSoundBus* bus, std::string_view send) const
{
    // The first match wins; the default empty send matches only a gain whose own send is empty.
    for (const auto& gain : gains)
        if (gain->bus().get() == bus && gain->send() == send)
            return gain.get();
    return nullptr;
}

// The unit owns a clock of its own until setPlan hands over the plan's clock.
KRAutomationAudioUnit::KRAutomationAudioUnit()
    : m_clock(std::make_shared<KRTransportClock>())
{
}

KRAutomationAudioUnit::~KRAutomationAudioUnit()
{
    if (m_announceTimer)
        m_announceTimer->invalidate();
}

void KRAutomationAudioUnit::setPlan(std::shared_ptr<const KRGraphPlan> plan)
{
    m_plan = std::move(plan);
    // A plan without a clock, such as the live-monitoring one, leaves the current clock in place.
    if (m_plan && m_plan->clock)
        m_clock = m_plan->clock;
}

bool KRAutomationAudioUnit::initialize()
{
    // A second initialize defers to the base alone and keeps the per-track bookkeeping as it is.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    m_clock->setSampleRate(outputStreamFormat()->sampleRate);
    m_recorders = m_plan ? m_plan->recorders() : std::vector<KRRecordingAudioUnit*> {};
    // A seek made before this point is not handed to the recorders again on the first cycle.
    m_seenGeneration = m_clock->seekGeneration();
    m_tracks.clear();
    if (m_plan)
        for (const auto& gain : m_plan->gains)
            m_tracks.push_back(gain.get());
    m_written.assign(m_tracks.size(), Written {});
    // Every track starts as automating so that the first real-time cycle works out each one.
    m_automating.assign(m_tracks.size(), 1);
    // The unsigned arithmetic wraps, so a count of 0 gives the largest value, which still differs
    // from the count.
    m_changesSeen = SnapshotPublisherBase::changes() - 1; // every track looked at first
    return true;
}

bool KRAutomationAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    if (m_realtime && m_startPosition)
        m_clock->seek(m_startPosition());
    // The drain is scheduled once, and only from the main thread.
    if (m_realtime && MainRunLoop::isMainThread() && !m_announceTimer)
        m_announceTimer = KRScheduleMainLoopDrain(*this, &KRAutomationAudioUnit::announceAutomatedValues);
    return true;
}

void KRAutomationAudioUnit::stop()
{
    m_clock->seek(0);
    VNAudioUnit::stop();
    if (m_announceTimer) {
        m_announceTimer->invalidate();
        m_announceTimer.reset();
        // A last announcement covers values written after the drain's final run.
        announceAutomatedValues();
    }
}

// What automation set in the cycle just rendered goes into the parameters (the gains
// applied it to the audio frame by frame already): what the model holds and the screens
// show is what is heard.
bool KRAutomationAudioUnit::writeAutomation(KRTrackGain& gain, Written& written, uint64_t frames) noexcept
{
    // A route the mixers did not pull (silent, muted) is worked out here, so what
    // automation sets is shown all the same.
    gain.prepare(frames);
    const KRTrackGain::Automated& automated = gain.automated();
    auto write = [&](size_t index, KRParameter* parameter, float value) {
        // A skipped write leaves a fader the user moved in place. For example, if automation wrote
        // 0.5 and the user set 0.8, later cycles still at 0.5 write nothing.
        if (!parameter || (written.any[index] && written.values[index] == value))
            return;
        written.any[index] = true;
        written.values[index] = value;
        parameter->setAutomatedValue(value);
    };
    if (automated.volume)
        write(0, &gain.volumeParameter(), automated.volumeValue);
    if (automated.leftPan)
        write(1, gain.panParameter(0), automated.leftPanValue);
    if (automated.rightPan)
        write(2, gain.panParameter(1), automated.rightPanValue);
    // False means render skips this gain until a snapshot is published.
    return automated.volume || automated.leftPan || automated.rightPan;
}

VNStatus KRAutomationAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    m_clock->beginCycle();
    const double position = m_clock->cyclePosition();
    // A seek from any thread bumps the generation, and it is applied here with this cycle's
    // position.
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
                m_automating[i] = writeAutomation(*m_tracks[i], m_written[i], frames);
    }
    // The clock advances by the frames just rendered.
    m_clock->endCycle(frames);
    return status;
}

void KRAutomationAudioUnit::announceAutomatedValues()
{
    for (KRTrackGain* gain : m_tracks) {
        bool moved = gain->volumeParameter().takeAutomatedChange();
        for (unsigned channel = 0; channel < 2; ++channel)
            if (KRParameter* pan = gain->panParameter(channel))
                moved = pan->takeAutomatedChange() || moved;
        if (!moved)
            continue;
        // The callback takes precedence over the centre; with neither set, nothing is announced.
        if (m_parametersChanged)
            m_parametersChanged(gain->bus());
        else if (m_center)
            m_center->post(KRSoundTrackParametersDidChangeNotification, gain->bus().get());
    }
}
