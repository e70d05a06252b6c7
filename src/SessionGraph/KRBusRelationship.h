#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Units bound to a bus or track of the session and to one channel of it: the bus
// mixers and the bus demuxes. Walking from a mixer input along provider links to the
// first unit that adopts this tells which bus or track, and which channel, feeds it.

#include <cstdint>

class KRSoundBus;

class KRBusRelationship {
public:
    // The bus (possibly a track) is not owned: the session outlives its graphs.
    KRSoundBus* bus() const { return m_bus; }
    void setBus(KRSoundBus* bus) { m_bus = bus; }
    unsigned channel() const { return m_channel; }
    void setChannel(unsigned channel) { m_channel = channel; }

protected:
    ~KRBusRelationship() = default;

private:
    KRSoundBus* m_bus = nullptr;
    unsigned m_channel = 0;
};
