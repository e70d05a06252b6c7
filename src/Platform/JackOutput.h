#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A JACK client of our own whose output ports carry audio that another thread
// (the sound device's) pushes: how the final mix is offered to other programs.
// The two sides run on different clocks even when both are JACK, so a ring sits
// between them: the JACK side waits until two cycles of the producer plus one JACK
// period is buffered, pads with silence when the producer falls behind and drops
// the oldest audio when it runs ahead. Audio pushed at a rate other than the
// server's is not taken (the ports stay silent); `rateMismatches` counts it.
//
// Threads: open and close on the control thread; push on one producer thread;
// the port buffers are filled on JACK's process thread. The ring is allocated at
// construction and never freed before destruction, so a push that races close is
// harmless.

#include "AudioRing.h"
#include "Error.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// libjack reports a missing server on stderr at every probe; our own layers say what
// matters in one line. Any thread; takes effect once per process.
void quietJack();

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

class JackOutput {
public:
    static constexpr uint32_t kChannels = 2;

    JackOutput();
    ~JackOutput();
    JackOutput(const JackOutput&) = delete;
    JackOutput& operator=(const JackOutput&) = delete;

    // Control thread. Opens the client with ports "out_1" and "out_2" without
    // starting a server; false with an error when no server runs or the name holds
    // ':' (JACK's separator of client and port). Opening an open client succeeds.
    // A client opened anew starts empty: nothing pushed before plays on it.
    bool open(const std::string& clientName, Error* error);
    void close();

    // Open and its server still there.
    bool isOpen() const;
    // The name JACK granted and the full port names, valid while open.
    std::string clientName() const;
    std::vector<std::string> portNames() const;
    double sampleRate() const;

    // Producer thread: `frames` frames of `channelCount` channels at `rate`. A mono
    // source feeds both ports. Never blocks or allocates.
    void push(const float* const* channels, uint32_t channelCount, uint32_t frames, double rate);

    // Counts since open.
    uint64_t underruns() const { return m_underruns.load(std::memory_order_relaxed); }
    uint64_t droppedFrames() const { return m_dropped.load(std::memory_order_relaxed); }
    uint64_t rateMismatches() const { return m_rateMismatches.load(std::memory_order_relaxed); }

private:
    static int process(uint32_t frames, void* self);
    static void shutdown(void* self);

    AudioRing m_ring;
    jack_client_t* m_client = nullptr;
    jack_port_t* m_ports[kChannels] = {};
    std::atomic<bool> m_active { false };
    std::atomic<bool> m_serverGone { false };
    std::atomic<double> m_rate { 0 };
    std::atomic<uint32_t> m_producerBlock { 0 };
    std::atomic<uint32_t> m_pushesUnderWay { 0 };
    bool m_playing = false; // JACK thread only
    std::atomic<uint64_t> m_underruns { 0 };
    std::atomic<uint64_t> m_dropped { 0 };
    std::atomic<uint64_t> m_rateMismatches { 0 };
};
