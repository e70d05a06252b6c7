/*
 * Records the MIDI note-on and note-off messages that reach a music track's recorder into a list
 * of KRMusicSegment objects. On the render thread, render, applyEnable, applySeek and
 * recordMessage turn segment boundaries and notes into Event records, timed in beats and ticks
 * from the start of the current segment, and push them in order onto the single-producer queue
 * m_events. On the control thread, drainRecordedEvents pops those records and apply builds the
 * segments and their notes from them. While the device runs, a main-loop timer set up in start
 * does the draining; stop, recordedMusicSegments and notes played on the main thread drain
 * directly. forgetRecording pops the queue from the consumer side, so it must run only while
 * nothing renders.
 */
#include "KRMusicRecordingAudioUnit.h"

#include "KRMainLoopDrain.h"
#include "KRMusicSegment.h"
#include "KRSoundTrack.h"
#include "Log.h"
#include "MainRunLoop.h"

#include <cmath>

KRMusicRecordingAudioUnit::KRMusicRecordingAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRRecordingAudioUnit(std::move(track))
{
}

KRMusicRecordingAudioUnit::~KRMusicRecordingAudioUnit()
{
    // The timer was scheduled with this unit and its drainRecordedEvents, so it is invalidated
    // before the unit goes away.
    if (m_drainTimer)
        m_drainTimer->invalidate();
}

void KRMusicRecordingAudioUnit::forgetRecording()
{
    Event discarded;
    // Each queued event is discarded without being applied, so nothing from an earlier run reaches
    // the new segment list.
    while (m_events.pop(discarded)) { }
    m_recordedSegments.clear();
    m_lastSegmentOpen = false;
    // With m_hasSegment false, recordMessage drops every note until beginSegment runs again.
    m_hasSegment = false;
}

bool KRMusicRecordingAudioUnit::initialize()
{
    forgetRecording();
    return KRRecordingAudioUnit::initialize();
}

bool KRMusicRecordingAudioUnit::start()
{
    if (!KRRecordingAudioUnit::start())
        return false;
    // The device starts after the graph: this thread still owns the recording state.
    forgetRecording();
    // When recording was already enabled before start, the first segment begins at the current
    // position, as a queued Begin event that the next drain turns into a segment.
    if (m_recording.load(std::memory_order_relaxed))
        beginSegment(currentPosition());
    // Any earlier timer is invalidated before the new one replaces it, so this unit keeps at most
    // one drain timer scheduled.
    if (m_drainTimer)
        m_drainTimer->invalidate();
    m_drainTimer = KRScheduleMainLoopDrain(*this, &KRMusicRecordingAudioUnit::drainRecordedEvents);
    return true;
}

void KRMusicRecordingAudioUnit::stop()
{
    // The device has stopped: what is queued happened before the stop.
    applyPendingCommands();
    // The last segment is closed at the position where the device stopped, and recording is
    // switched off, so a later start begins no segment until recording is enabled again.
    if (m_recording.load(std::memory_order_relaxed)) {
        closeSegment(currentPosition());
        m_recording.store(false, std::memory_order_relaxed);
        m_recordEnabled = false;
    }
    KRRecordingAudioUnit::stop();
    if (m_drainTimer) {
        m_drainTimer->invalidate();
        m_drainTimer.reset();
    }
    // This final drain runs after the timer is gone and collects the Close queued above, together
    // with everything the render thread pushed before it stopped.
    drainRecordedEvents();
}

void KRMusicRecordingAudioUnit::applyEnable(bool enabled) noexcept
{
    if (enabled) {
        beginSegment(currentPosition());
        // Begin is queued and m_segmentLocation is set before the release store, so recordMessage,
        // which loads m_recording with acquire, never sees recording on without a segment start.
        m_recording.store(true, std::memory_order_release);
    } else {
        // Disabling while not recording queues no Close.
        if (m_recording.load(std::memory_order_relaxed))
            closeSegment(currentPosition());
        m_recording.store(false, std::memory_order_release);
    }
}

void KRMusicRecordingAudioUnit::applySeek(double seconds) noexcept
{
    const bool recording = m_recording.load(std::memory_order_relaxed);
    // A seek while recording splits the segment. For example, recording at 10.0 s and seeking to
    // 4.0 s queues a Close at 10.0, then a Begin at 4.0.
    if (recording)
        closeSegment(currentPosition());
    storePosition(seconds);
    if (recording)
        beginSegment(seconds);
}

void KRMusicRecordingAudioUnit::beginSegment(double location) noexcept
{
    m_segmentLocation = location;
    m_hasSegment = true;
    record({ EventKind::Begin, location });
}

void KRMusicRecordingAudioUnit::closeSegment(double end) noexcept
{
    // A Close is queued only after some segment has begun; after forgetRecording, none is queued.
    if (m_hasSegment)
        record({ EventKind::Close, end });
}

void KRMusicRecordingAudioUnit::record(const Event& event) noexcept
{
    // When the queue is full, the event is lost and only counted; the next drain logs the count.
    if (!m_events.push(event))
        m_droppedEvents.fetch_add(1, std::memory_order_relaxed);
}

VNStatus KRMusicRecordingAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    applyPendingCommands();
    VNStatus status = 0;
    // With no provider, the output is flagged as silent instead of being pulled.
    if (m_provider)
        status = pull(*m_provider, ioData, frames, timestamp, flags);
    else
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    // The last segment ends at the position now; the control thread reads it from there.
    advancePosition(frames, m_outputStreamFormat.sampleRate);
    return status;
}

VNStatus KRMusicRecordingAudioUnit::processMessage(
    uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit)
{
    // Messages other than MIDI go to the base class; MIDI is consumed here and never forwarded,
    // and a null argument is ignored.
    if (message != KRAudioUnitMessageMIDI)
        return VNAudioUnit::processMessage(message, argument, sender, lastUnit);
    if (argument)
        recordMessage(static_cast<const VNMIDIEvent*>(argument)->bytes);
    return 0;
}

void KRMusicRecordingAudioUnit::recordMessage(const uint8_t bytes[3]) noexcept
{
    if (!m_recording.load(std::memory_order_acquire) || !m_hasSegment)
        return;
    const uint8_t status = bytes[0];
    // Only the exact status bytes 0x90 and 0x80 count, that is, note-on and note-off on the first
    // MIDI channel; every other message is dropped.
    if (status != 0x90 && status != 0x80)
        return;
    const double tempo = m_tempo.load(std::memory_order_relaxed);
    // Seconds since the segment start are converted to beats. For example, a segment at 2.0 s, now
    // 3.25 s and 120 bpm give 1.25 × 120 / 60 = 2.5 beats, so beat 2 and a fraction of 0.5, that
    // is, half of kVNTicksPerBeat ticks.
    const double beats = (currentPosition() - m_segmentLocation) * tempo / 60.0;
    const double whole = std::trunc(beats);
    const double fraction = beats - whole;
    Event event;
    event.beat = int32_t(whole);
    event.note = bytes[1] & 0x7F;
    if (status == 0x90) {
        event.kind = EventKind::NoteOn;
        // A note-on rounds to the nearest tick, while a note-off truncates toward the beat.
        event.tick = int32_t(std::lround(fraction * kVNTicksPerBeat));
        event.velocity = bytes[2] & 0x7F;
    } else {
        event.kind = EventKind::NoteOff;
        event.tick = int32_t(std::trunc(fraction * kVNTicksPerBeat));
    }
    // A note played on the main thread while the device runs (a pad) must not become a
    // second producer of the render thread's queue: it is applied here, after what the
    // render thread recorded before it.
    if (running() && MainRunLoop::isMainThread()) {
        drainRecordedEvents();
        apply(event);
        return;
    }
    // While stopped, or when called from a thread other than the main one, the note goes through
    // the queue like the render thread's records.
    record(event);
}

void KRMusicRecordingAudioUnit::apply(const Event& event)
{
    switch (event.kind) {
    case EventKind::Begin: {
        auto segment = std::make_shared<KRMusicSegment>();
        // A segment begins with length 0 and is marked open; drainRecordedEvents and a later Close
        // give it its length.
        segment->setRange({ event.time, 0 });
        m_recordedSegments.push_back(std::move(segment));
        m_lastSegmentOpen = true;
        break;
    }
    case EventKind::Close:
        if (!m_recordedSegments.empty()) {
            auto& segment = *m_recordedSegments.back();
            // The length is end minus location, floored at 0. A Close with no segment only clears
            // the open flag.
            segment.setRange({ segment.range().location, std::max(0.0, event.time - segment.range().location) });
        }
        m_lastSegmentOpen = false;
        break;
    case EventKind::NoteOn:
        if (!m_recordedSegments.empty()) {
            VNNoteInfo note;
            note.beat = event.beat;
            note.tick = event.tick;
            // A duration of 0 marks the note as still held, and the matching NoteOff looks for
            // exactly that.
            note.duration = 0;
            note.note = event.note;
            note.velocity = event.velocity;
            m_recordedSegments.back()->notes()->addNote(note);
        }
        break;
    case EventKind::NoteOff:
        if (!m_recordedSegments.empty()) {
            VNNoteContainer& notes = *m_recordedSegments.back()->notes();
            // The search runs from the newest note back, and only the newest note of the same
            // pitch is considered. If that note already has a duration, the note-off is ignored.
            for (size_t i = notes.noteCount(); i-- > 0;) {
                VNNoteInfo* note = notes.noteAtIndex(i);
                if (note->note != event.note)
                    continue;
                if (note->duration == 0) {
                    // The duration is in ticks. For example, on at beat 1, tick 100 and off at
                    // beat 2, tick 50 give kVNTicksPerBeat + 50 − 100; a negative result is
                    // clamped to 0.
                    const int64_t duration
                        = int64_t(event.beat - note->beat) * kVNTicksPerBeat + event.tick - note->tick;
                    note->duration = int32_t(std::max<int64_t>(duration, 0));
                    notes.notesDidChange();
                }
                break;
            }
        }
        break;
    }
}

void KRMusicRecordingAudioUnit::drainRecordedEvents()
{
    // The position first: a segment begun after this read is then still to be drained
    // and the one left open is not stretched past the position of the read.
    const double position = currentPosition();
    Event event;
    while (m_events.pop(event))
        apply(event);
    if (m_lastSegmentOpen && !m_recordedSegments.empty()) {
        auto& segment = *m_recordedSegments.back();
        // The open segment is stretched to the position read before the queue was emptied, so
        // segments asked for during recording show their length so far.
        segment.setRange({ segment.range().location, std::max(0.0, position - segment.range().location) });
    }
    // The exchange resets the count, so each loss is logged once.
    if (const uint64_t dropped = m_droppedEvents.exchange(0, std::memory_order_relaxed))
        logLine("%s: %llu recorded MIDI events lost (the main thread did not collect them)", description().c_str(),
            static_cast<unsigned long long>(dropped));
}

std::vector<std::shared_ptr<KRMusicSegment>> KRMusicRecordingAudioUnit::recordedMusicSegments()
{
    drainRecordedEvents();
    // The vector of shared pointers is returned by value; the segments themselves stay shared with
    // this unit.
    return m_recordedSegments;
}

std::vector<std::shared_ptr<KRTrackSegment>> KRMusicRecordingAudioUnit::recordedSegments()
{
    auto music = recordedMusicSegments();
    // Each pointer is converted to a KRTrackSegment pointer for the base-class interface.
    return { music.begin(), music.end() };
}
