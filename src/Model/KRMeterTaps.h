#pragma once

// What the level meters of the screens read of the running graph: for each bus or
// track, the post-fader level of the mixer input that carries it on the mixer of its
// output (its first channel's, when it has two).
//
// The model makes one table per graph it builds, on the main thread, and drops it when
// the graph goes. The table holds the graph weakly: a read locks it for the read's
// length, so a graph torn down while a meter polls is never touched, it only reads as
// silence. Unit pointers in the table are valid exactly while the graph lives; bus
// pointers are identities only and are never dereferenced (a deleted track's table
// entry can outlive the track). The levels themselves are atomics the render thread
// publishes (VNMixerAudioUnit), so reading never waits for a cycle.
//
// Threads: main thread, like the model that makes it.

#include <cstddef>
#include <memory>
#include <vector>

class KRSoundBus;
class VNAudioUnit;
class VNMixerAudioUnit;

// One metered mixer input: the bus or track feeding it, on the mixer of its output.
struct KRMeterTap {
    const KRSoundBus* bus = nullptr; // identity only
    const VNMixerAudioUnit* mixer = nullptr;
    size_t input = 0;
};

class KRMeterTaps {
public:
    // `taps` in mixer order, then input order: the first tap of a bus is its first channel.
    KRMeterTaps(std::weak_ptr<VNAudioUnit> graph, std::vector<KRMeterTap> taps);

    // The post-fader average power in decibels of the bus's first tap; -120 (silence)
    // when the bus feeds no mixer of the graph or the graph is gone.
    float postFaderDecibelsOfBus(const KRSoundBus& bus) const;

private:
    std::weak_ptr<VNAudioUnit> m_graph;
    std::vector<KRMeterTap> m_taps;
};
