#pragma once

// Base of the units bound to one track for their whole life: the players of audio and
// music tracks and the recorders. Each holds the graph's transport clock; the factory
// hands every unit of one graph the same clock, driven by the graph's root. A unit
// made on its own drives a clock of its own, so it can be rendered alone.
//
// Threads: construction, setClock and the life cycle on the control thread;
// currentPosition and setCurrentPosition from any thread (a seek is applied at the
// start of the next cycle); render on the render thread.

#include "KRTransportClock.h"
#include "VNAudioUnit.h"

#include <memory>

class KRSoundTrack;
struct KRSegmentSnapshot;
struct KRTrackSnapshot;

class KRTrackAudioUnit : public VNAudioUnit {
public:
    // initWithTrack: — the output format becomes the track's format.
    explicit KRTrackAudioUnit(std::shared_ptr<KRSoundTrack> track);
    ~KRTrackAudioUnit() override;

    const std::shared_ptr<KRSoundTrack>& track() const { return m_track; }

    // Seconds at the start of the next cycle.
    double currentPosition() const { return m_clock->currentPosition(); }
    virtual void setCurrentPosition(double seconds) { m_clock->seek(seconds); }

    // Control thread, while nothing renders: share a clock driven by another unit.
    void setClock(std::shared_ptr<KRTransportClock> clock);
    const std::shared_ptr<KRTransportClock>& clock() const { return m_clock; }

    void setOutputStreamFormat(const StreamDescription* format) override;

    // The segment a cycle of `frames` at `rate` starting at `position` plays: the first
    // unmuted one, in the track's order, that overlaps the cycle; null for none.
    static const KRSegmentSnapshot* segmentForCycle(
        const KRTrackSnapshot& track, double position, uint64_t frames, double rate) noexcept;
    // The fade gain of `segment` at `position`; false outside its fades.
    static bool fadeGain(const KRSegmentSnapshot& segment, double position, float& gain) noexcept;

protected:
    // Render thread, at the start of a cycle: drives a clock of its own and answers
    // whether a seek was applied since this unit's previous cycle.
    bool beginCycle() noexcept;
    void endCycle(uint64_t frames) noexcept;
    double sampleRate() const noexcept;

    std::shared_ptr<KRTransportClock> m_clock;

private:
    std::shared_ptr<KRSoundTrack> m_track;
    bool m_drivesClock = true;
    uint64_t m_seenGeneration = 0;
};
