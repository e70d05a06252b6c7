#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A JACK client of our own whose two input ports other programs' outputs are
// connected to: how another program's audio comes in. JACK's process thread writes
// what reaches the ports into a ring; the consumer (a render thread) reads it out.
// While neither port is connected nothing is written: silence is not queued ahead
// of the first connection.
//
// Threads: open, close, connect and disconnect on the control thread; read, skip
// and readable on one consumer thread; the ring is filled on JACK's process thread.
// The ring is allocated by open before the client is activated and kept until the
// next open, so a consumer reading after close reads an empty or stale ring, never
// freed memory.

#include "AudioRing.h"
#include "Error.h"
#include "InterAppSource.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

class JackInput {
public:
    static constexpr uint32_t kChannels = 2;

    JackInput() = default;
    ~JackInput();
    JackInput(const JackInput&) = delete;
    JackInput& operator=(const JackInput&) = delete;

    // The audio output ports ("client:port") of the running server's clients that other
    // programs hold, in JACK's order, asked through a short-lived client named
    // `probeName`: neither the hardware's (physical) ports nor those of any client this
    // process holds (JackClients), whatever names the server gave them. Empty when no
    // server runs. Control thread.
    static std::vector<std::string> otherProgramsOutputPorts(const std::string& probeName);

    // Control thread. Opens and activates the client with ports "in_1" and "in_2"
    // without starting a server, its ring holding at least `ringFrames` frames; false
    // with an error when no server runs or JACK refuses a port or the activation.
    bool open(const std::string& clientName, size_t ringFrames, Error* error);
    // Waits for a process cycle under way to leave.
    void close();
    bool isOpen() const { return m_client; }

    // The name JACK granted (it appends a number to a taken one), valid while open.
    std::string clientName() const;
    double sampleRate() const;

    // Control thread, while open. Connects another client's output `port` to input
    // `channel`; false when JACK refuses.
    bool connect(const std::string& port, uint32_t channel);
    // Drops every connection of both inputs.
    void disconnectAll();

    // Consumer: what arrived, oldest first; as AudioRing's.
    size_t readable() const { return m_ring.readable(); }
    size_t read(float* const* channels, size_t frames) { return m_ring.read(channels, frames); }
    size_t skip(size_t frames) { return m_ring.skip(frames); }

private:
    static int process(uint32_t frames, void* self);

    AudioRing m_ring;
    jack_client_t* m_client = nullptr;
    jack_port_t* m_ports[kChannels] = {};
};
