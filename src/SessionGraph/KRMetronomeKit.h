#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The bundled metronome kit, "Metronome.vornaksoundkit", kept open in the format its
// metronomes last asked for, so that the metronomes of the graphs that follow play it
// without opening it again. A transport holds one and hands it to the metronome of
// every graph it builds (KRGraphDescription::metronomeKit); two transports share none.
//
// Its first opening in a format may decode the kit's files into the cache (loading
// the decoder's libraries first): far longer than a press of play may wait. So
// `openAhead` opens it on a thread of its own while the graph before plays, and a
// metronome that asks meanwhile waits for it.
//
// Ownership: shared by its holder and every metronome it was handed to; the last one
// going joins the opener.
// Threads: the control thread; the opener runs on its own.

#include "AudioTypes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class VNSoundKit;

class KRMetronomeKit {
public:
    KRMetronomeKit() = default;
    ~KRMetronomeKit();
    KRMetronomeKit(const KRMetronomeKit&) = delete;
    KRMetronomeKit& operator=(const KRMetronomeKit&) = delete;

    // The kit open in `format` (a sampler's: two channels); null when it cannot be
    // opened. Waits for an opening ahead. A kit of another format handed out before
    // stays open for as long as its samplers hold it.
    std::shared_ptr<VNSoundKit> kit(const StreamDescription& format);
    // Starts opening the kit in `format` on a thread of its own, unless it is open or
    // opening already.
    void openAhead(const StreamDescription& format);

private:
    bool keeps(const StreamDescription& format) const;
    static std::shared_ptr<VNSoundKit> open(const StreamDescription& format);

    std::mutex m_mutex;
    std::condition_variable m_opened;
    std::shared_ptr<VNSoundKit> m_kept;
    bool m_opening = false;
    std::thread m_opener;
};
