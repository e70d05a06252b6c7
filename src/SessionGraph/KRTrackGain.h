#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The gain of a track's or bus's output, or of one of its sends, frame by frame: the one
// place the session's gain rule is worked out, for playback and export alike. For
// timeline frame f (time t = f / rate):
//     gain(f) = (volume automation enabled ? its value at t : the volume) x fade(f)
//     pan(f)  = pan automation enabled ? 2 v(t) - 1 : the pan of that channel
// For an output the volume is the bus's volume under its "volume" parameter and the pans
// its own under "leftPan" and "rightPan"; for a send the volume is the send level under
// the send's "volumeForSend:" parameter, and the pans stay at the mixer's default (the
// centre). fade(f) is the fade of a track's segment that plays frame f (the first unmuted
// segment holding it, as the track units choose it), for its output and its sends alike,
// and 1 outside fades and segments; a bus has none. Each value depends on the frame
// alone, never on where a cycle begins, so a render at any chunk size equals playback at
// any device buffer size. The gains of each route (one per channel of the signal) are
// those of the mixers' pan law.
//
// The volume and pans are the bus's parameter objects (KRParameter), handed to the gain
// when the graph is built and read at the start of every cycle: a value set while
// playing is heard from the next cycle, moved to across it, and stays. An offline graph
// works from frozen copies instead (keepSnapshotsAsTheyAre), so that an export renders
// the levels as they were when it began.
//
// The gains of a cycle are worked out once, by the first route the mixers pull in that
// cycle, and shared by the others. A cycle inside a stretch where nothing moves (no
// automation applies, no segment fades, the volume and pans are as the last cycle left
// them, nothing was published) keeps the last cycle's gains without working them out
// again. A track's segments and the automation are read through snapshots kept from
// cycle to cycle (let go by `release` when the graph stops).
//
// Threads: `gains` on the render thread (the renderer's thread offline) without
// allocation or lock; construction and keepSnapshotsAsTheyAre on the control thread.

#include "KRSoundTrack.h"
#include "KRTrackAudioUnit.h"
#include "KRTransportClock.h"
#include "VNAudioUnit.h"
#include "VNGainCurve.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

class KRTrackGain final : public VNGainCurve {
public:
    // The gain of `bus`'s output, or, given the name of one of its sends, that send's.
    // `clock` is the graph's transport clock, which tells the cycle's first frame.
    KRTrackGain(std::shared_ptr<KRSoundBus> bus, std::shared_ptr<KRTransportClock> clock, double sampleRate,
        std::string send = {});

    const std::shared_ptr<KRSoundBus>& bus() const { return m_bus; }
    // The bus the send goes to; empty for the output.
    const std::string& send() const { return m_send; }

    // The parameters read: the level (the bus's volume, or the send's level) and the pans
    // of channels 0 (left) and 1 (right), -1 .. +1. A send has no pans of its own (null):
    // it stays at the centre.
    KRParameter& volumeParameter() const noexcept { return *m_volume; }
    KRParameter* panParameter(unsigned channel) const noexcept
    {
        return channel < 2 && m_send.empty() ? m_pans[channel] : nullptr;
    }
    // Any thread.
    float volume() const noexcept { return m_volume->value(); }
    float pan(unsigned channel) const noexcept { return channel < 2 ? m_pans[channel]->value() : 0.0f; }

    // What automation set at the start of the last cycle worked out, for the screens:
    // whether each parameter was automated there, and its value (pans as -1 .. +1).
    struct Automated {
        bool volume = false, leftPan = false, rightPan = false;
        float volumeValue = 0, leftPanValue = 0, rightPanValue = 0;
    };
    // Render thread (the automation unit, after the cycle).
    const Automated& automated() const noexcept { return m_automated; }

    VNGainBlock gains(unsigned channel, uint64_t frames) noexcept override
    {
        prepare(frames);
        return m_blocks[channel < 2 ? channel : 0];
    }
    // Render thread: works out the gains of the cycle under way, `frames` long, unless
    // that was done (by an output route the mixers pulled before).
    void prepare(uint64_t frames) noexcept
    {
        frames = std::min<uint64_t>(frames, kVNMaximumFramesPerSlice);
        const uint64_t frame = m_clock ? m_clock->cycleFrame() : 0;
        const uint64_t generation = m_clock ? m_clock->seekGeneration() : 0;
        if (frame != m_stampFrame || generation != m_stampGeneration || frames != m_stampFrames) {
            m_stampFrame = frame;
            m_stampGeneration = generation;
            m_stampFrames = frames;
            // Nothing moved since the last cycle, and no fade lies in this one: the
            // gains are the last cycle's.
            if (!(m_steady && frames > 0 && staysSteady(frames)))
                compute(frames);
        }
    }

    // Control thread, while nothing renders (the graph stopped): lets go of the track's
    // snapshots it keeps from cycle to cycle, so that edits made meanwhile are freed.
    void release() noexcept;
    // Control thread, before the graph starts: works from the track's automation,
    // segments, level and pans as they are now, whatever is published or set after (an
    // offline render renders the session as it was when it began).
    void keepSnapshotsAsTheyAre();

private:
    void compute(uint64_t frames) noexcept;
    // The curves of the automation snapshot held.
    void takeAutomation() noexcept;
    // Whether no segment fades in timeline frames [from, to); if so, keeps the stretch
    // around them where none does. False when the spans are not all known.
    bool findQuiet(int64_t from, int64_t to) noexcept;
    // Whether timeline frames [from, to) lie in the quiet stretch found in the snapshot
    // held now.
    bool quietOver(int64_t from, int64_t to) const noexcept
    {
        return m_quietOf && m_quietOf == m_segments.get() && m_quietFrom <= from && to <= m_quietTo;
    }
    // Whether the gains of the last cycle hold for this one (`frames` long, from the
    // stamp's frame): inside the quiet stretch, nothing set or published since.
    bool staysSteady(uint64_t frames) const noexcept
    {
        const int64_t from = int64_t(m_stampFrame);
        return (!m_fadesOf || (quietOver(from, from + int64_t(frames)) && m_segments.holdsCurrent()))
            && m_volume->value() == m_lastVolume && m_pans[0]->value() == m_lastPans[0]
            && m_pans[1]->value() == m_lastPans[1] && m_automation.holdsCurrent();
    }

    // What a cycle with steady gains reads comes first, in as few lines as it takes
    // (the mixer fetches them ahead of the input's turn).
    std::shared_ptr<KRTransportClock> m_clock;
    const KRSoundTrack* m_fadesOf = nullptr; // the track whose segments fade, null for a bus
    uint64_t m_stampFrame = UINT64_MAX; // the cycle the gains below belong to
    uint64_t m_stampGeneration = 0;
    uint64_t m_stampFrames = 0;
    bool m_hasLast = false; // a cycle was worked out since the graph started
    bool m_steady = false; // the blocks are constant, for a quiet stretch, without automation
    float m_lastVolume = 0; // the volume and pans set, as the last cycle ended
    float m_lastPans[2] = { 0, 0 };
    KRParameter* m_volume; // held below
    KRParameter* m_pans[2]; // a send's: a centre nothing writes
    Automated m_automated;
    // Timeline frames [m_quietFrom, m_quietTo) where no segment of the snapshot
    // m_quietOf fades (none while null): a cycle inside them is not walked for fades.
    const KRTrackSnapshot* m_quietOf = nullptr;
    int64_t m_quietFrom = 0, m_quietTo = 0;
    SnapshotPublisher<KRTrackSnapshot>::HeldRead m_segments;
    SnapshotPublisher<KRAutomationSnapshot>::HeldRead m_automation;
    bool m_keepsSnapshots = false;
    VNGainBlock m_blocks[2];

    std::shared_ptr<KRSoundBus> m_bus;
    std::shared_ptr<KRParameter> m_heldParameters[3]; // what m_volume and m_pans point to
    std::string m_send;
    std::string m_volumeParameter; // "volume", or the send's "volumeForSend:" parameter
    double m_rate;
    const KRAutomationSnapshot::Parameter* m_volumeCurve = nullptr; // found in m_automation
    const KRAutomationSnapshot::Parameter* m_panCurves[2] = { nullptr, nullptr };
    float m_panned[2] = { NAN, NAN }; // the still pans the gains below were worked out for
    float m_panGains[2][2] = {};
    // Frame by frame gains, apart from the state above: tracks' states made together lie
    // close in memory instead of a frame buffer's length apart, where their first lines
    // would all compete for the same cache sets.
    struct Frames {
        float gain[kVNMaximumFramesPerSlice];
        float out[2][2][kVNMaximumFramesPerSlice]; // per channel, into left and right
    };
    std::unique_ptr<Frames> m_frames;
    // Last: cycles that only check what they hold reach the fields above, not past it.
    KRTrackAudioUnit::SpanCache m_spans;
};
