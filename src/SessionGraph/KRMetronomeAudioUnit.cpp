/*
 * Runs the metronome's render-thread work and its main-thread announcements. Each render cycle
 * reads the transport clock (advancing it itself unless handed another unit's), handles at most
 * one beat inside the cycle, queues its number on a lock-free queue and, when switched on and not
 * silent, starts a click at the beat's frame on its own sampler, pulling the sampler only while a
 * click may still sound. A main-loop timer drains the queue into notifications.
 */
#include "KRMetronomeAudioUnit.h"

#include "KRMainLoopDrain.h"
#include "KRMetronomeKit.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "VNDemuxAudioUnit.h"
#include "VNSamplerAudioUnit.h"

#include <cmath>

namespace {

// The kit's format for a metronome of `output`'s: its sampler plays a mono output's
// two channels, which a splitter then sums.
StreamDescription stereoOf(const StreamDescription& output)
{
    // A mono output gets a two-channel kit format; any other channel count is kept.
    StreamDescription stereo = output;
    if (stereo.channelsPerFrame == 1)
        stereo.channelsPerFrame = 2;
    return stereo;
}

} // namespace

void KRMetronomeAudioUnit::prepareAhead(KRMetronomeKit& kit, const StreamDescription& graphFormat)
{
    StreamDescription mono = graphFormat; // as the factory gives its metronome
    mono.channelsPerFrame = 1;
    // Going through the same mono-to-stereo step as initialize yields the format kit() is later
    // asked for, so the kit opened ahead is the one kept.
    kit.openAhead(stereoOf(mono));
}

KRMetronomeAudioUnit::KRMetronomeAudioUnit()
    : m_sampler(std::make_shared<VNSamplerAudioUnit>())
    , m_clock(std::make_shared<KRTransportClock>())
{
    m_sampler->setPolyphony(2);
}

KRMetronomeAudioUnit::~KRMetronomeAudioUnit()
{
    if (m_tickTimer)
        m_tickTimer->invalidate();
}

KRTimeSignature KRMetronomeAudioUnit::timeSignature() const
{
    return { m_beats.load(std::memory_order_relaxed), m_beatDuration.load(std::memory_order_relaxed) };
}

void KRMetronomeAudioUnit::setTimeSignature(KRTimeSignature signature)
{
    m_beats.store(signature.beats, std::memory_order_relaxed);
    m_beatDuration.store(signature.duration, std::memory_order_relaxed);
}

void KRMetronomeAudioUnit::setClock(std::shared_ptr<KRTransportClock> clock)
{
    // A null clock is ignored; a real one is from now on begun and ended by another unit, and
    // render only reads it.
    if (!clock)
        return;
    m_clock = std::move(clock);
    m_drivesClock = false;
}

bool KRMetronomeAudioUnit::initialize()
{
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    if (m_drivesClock)
        m_clock->setSampleRate(outputStreamFormat()->sampleRate);
    const StreamDescription stereo = stereoOf(*outputStreamFormat());
    // For a mono output a splitter sits after the stereo sampler and becomes the unit rendered;
    // otherwise the sampler renders directly.
    if (outputStreamFormat()->channelsPerFrame == 1) {
        m_channelSplitter = std::make_shared<VNDemuxAudioUnit>();
        m_channelSplitter->setOutputStreamFormat(outputStreamFormat());
        m_channelSplitter->attach(m_sampler);
    }
    m_sampler->setOutputStreamFormat(&stereo);
    if (!m_kit)
        m_kit = std::make_shared<KRMetronomeKit>();
    m_sampler->setSoundKit(m_kit->kit(stereo));
    VNAudioUnit& inner = m_channelSplitter ? static_cast<VNAudioUnit&>(*m_channelSplitter) : *m_sampler;
    // A failed kit or sampler leaves the unit silent but still initialised, so beats keep being
    // counted and announced.
    m_silent = !inner.initialize();
    if (m_silent)
        logLine("The metronome's sound kit cannot be opened; the metronome is silent");
    // No generation seen yet, so the first render resets m_nextBeat and beats start from the
    // clock's position.
    m_seenGeneration = UINT64_MAX;
    return true;
}

void KRMetronomeAudioUnit::uninitialize()
{
    if (m_channelSplitter) {
        if (m_channelSplitter->initialized())
            m_channelSplitter->uninitialize();
        m_channelSplitter->detach(m_sampler.get());
        m_channelSplitter.reset();
    } else if (m_sampler->initialized()) {
        m_sampler->uninitialize();
    }
    VNAudioUnit::uninitialize();
}

bool KRMetronomeAudioUnit::start()
{
    if (!VNAudioUnit::start())
        return false;
    m_ringing = true; // a click of a last run may have been left sounding
    if (!m_silent)
        (m_channelSplitter ? static_cast<VNAudioUnit&>(*m_channelSplitter) : *m_sampler).start();
    // The drain timer exists only when started on the main thread, and only one at a time.
    if (MainRunLoop::isMainThread() && !m_tickTimer)
        m_tickTimer = KRScheduleMainLoopDrain(*this, &KRMetronomeAudioUnit::postPendingTicks);
    return true;
}

void KRMetronomeAudioUnit::stop()
{
    if (m_channelSplitter && m_channelSplitter->running())
        m_channelSplitter->stop();
    else if (m_sampler->running())
        m_sampler->stop();
    VNAudioUnit::stop();
    if (m_tickTimer) {
        m_tickTimer->invalidate();
        m_tickTimer.reset();
    }
    // Beats queued before stop are posted now rather than left with the invalidated timer.
    if (MainRunLoop::isMainThread())
        postPendingTicks();
}

VNStatus KRMetronomeAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (m_drivesClock)
        m_clock->beginCycle();
    // After a seek the guard against re-ticking is dropped, so a beat earlier than the last ticked
    // one can tick again.
    if (m_clock->seekGeneration() != m_seenGeneration) {
        m_seenGeneration = m_clock->seekGeneration();
        m_nextBeat = INT64_MIN;
    }
    const double rate = outputStreamFormat()->sampleRate > 0 ? outputStreamFormat()->sampleRate : 44100.0;
    const double start = m_clock->cyclePosition();
    const double end = start + double(frames) / rate;
    const double tempo = m_tempo.load(std::memory_order_relaxed);
    bool ticked = false, clicked = false;
    // A zero, negative or non-finite tempo ticks nothing; the cycle then only frees the notes.
    if (std::isfinite(tempo) && tempo > 0) {
        // The first beat at or after the cycle's start; a beat within rounding of the
        // start counts as at it, and one already ticked is not ticked again.
        int64_t beat = int64_t(std::ceil(start * tempo / 60.0 - 1e-9));
        // Example: tempo 120, rate 48000, 512 frames from 1.0 s: ceil(2.0 - 1e-9) gives beat 2 at
        // 1.0 s, before the end 1.010667 s, so it ticks; the next cycle, from 1.010667 s, gives
        // beat 3 at 1.5 s, past its end.
        beat = std::max(beat, m_nextBeat);
        const double at = double(beat) * 60.0 / tempo;
        if (at < end) {
            ticked = true;
            m_nextBeat = beat + 1;
            // A full queue (1024 entries) drops the beat's announcement but not its click; the
            // count is logged on the main thread.
            if (!m_ticks.push(int64_t(beat)))
                m_droppedTicks.fetch_add(1, std::memory_order_relaxed);
            if (m_enabled.load(std::memory_order_relaxed) && !m_silent) {
                const int32_t beats = m_beats.load(std::memory_order_relaxed);
                const bool accent = beats > 0 ? uint64_t(beat) % uint64_t(beats) == 0 : beat == 0;
                // The click's frame counts back from the cycle's end: beat 2 at 1.0 s in a cycle
                // from 1.0 s gives 512 - 512, frame 0 after clamping into 0 to 512.
                const double offset = std::floor(double(frames) - (end - at) * rate);
                clicked = m_sampler->startNote(accent ? 1 : 0, uint32_t(std::clamp(offset, 0.0, double(frames))), 127);
            }
        }
    }
    if (!ticked && !m_silent) {
        m_sampler->stopNote(0, 0);
        m_sampler->stopNote(1, 0);
    }
    VNStatus status = 0;
    // Between clicks no voice plays: the sampler and its splitter are not pulled for
    // silence every cycle, nor its voices asked once the last click has rung out.
    m_ringing = !m_silent && (clicked || (m_ringing && m_sampler->sounding()));
    if (!m_ringing)
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    else if (m_channelSplitter)
        status = m_channelSplitter->render(ioData, frames, timestamp, flags);
    else
        status = m_sampler->render(ioData, frames, timestamp, flags);
    if (m_drivesClock)
        m_clock->endCycle(frames);
    return status;
}

void KRMetronomeAudioUnit::postPendingTicks()
{
    int64_t beat;
    while (m_ticks.pop(beat)) {
        const int32_t beats = m_beats.load(std::memory_order_relaxed);
        const auto number = int32_t(beat);
        Value::Dictionary info;
        // Example: with 4 beats to the bar, beat 9 posts Measure 2, Beat 1, Beats 9.0.
        info["Measure"] = Value(beats > 0 ? number / beats : 0);
        info["Beat"] = Value(beats > 0 ? number % beats : number);
        info["Beats"] = Value(double(beat));
        // Without a centre the queue is still drained, so beats do not pile up.
        if (m_center)
            m_center->post(KRMetronomeAudioUnitDidTickNotification, this, Value(std::move(info)));
    }
    // The drop count is reset as it is read, so each lost beat is logged once.
    if (const uint64_t dropped = m_droppedTicks.exchange(0, std::memory_order_relaxed))
        logLine("%llu metronome beats were not announced", static_cast<unsigned long long>(dropped));
}
