#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A JACK client of our own whose output ports carry audio that another thread
// (the sound device's) pushes: how the final mix is offered to other programs.
// The two sides run on different clocks even when both are JACK, so a ring sits
// between them: the JACK side waits until two cycles of the producer plus one JACK
// period is buffered, pads with silence when the producer falls behind and drops
// the oldest audio when it runs ahead. The producer may run at another rate than the
// server: what it pushes is converted to the server's rate on its own thread, by a
// resampler made ahead on the control thread (setProducerRate), so a push neither
// allocates nor waits. Audio pushed at any other rate than the one announced is not
// taken; `rateMismatches` counts it.
//
// Threads: open, close and setProducerRate on the control thread; push on one
// producer thread; the port buffers are filled on JACK's process thread. The ring and
// the resampler's output buffers are allocated at construction and never freed before
// destruction, so a push that races close is harmless; the resampler and its input
// buffers are made while no push is let in.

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
struct soxr;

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

    // Control thread, open or not: the rate pushes come at from now on; 0 (the default)
    // for the server's own. Another rate than the server's is converted to it. Pushes
    // are shut out while the resampler is made (a few of them are lost). False, with
    // the reason, when no resampler can be made for the two rates: the ports then stay
    // silent until another rate is set.
    bool setProducerRate(double rate, Error* error = nullptr);

    // Open and its server still there.
    bool isOpen() const;
    // The name JACK granted and the full port names, valid while open.
    std::string clientName() const;
    std::vector<std::string> portNames() const;
    double sampleRate() const;

    // Producer thread: `frames` frames of `channelCount` channels at `rate`, the rate
    // announced by setProducerRate (else they are not taken). A mono source feeds both
    // ports. Never blocks or allocates.
    void push(const float* const* channels, uint32_t channelCount, uint32_t frames, double rate);

    // Counts since open.
    uint64_t underruns() const { return m_underruns.load(std::memory_order_relaxed); }
    uint64_t droppedFrames() const { return m_dropped.load(std::memory_order_relaxed); }
    uint64_t rateMismatches() const { return m_rateMismatches.load(std::memory_order_relaxed); }

private:
    static int process(uint32_t frames, void* self);
    static void shutdown(void* self);
    // Control thread, with no push under way and none let in: the resampler from the
    // producer's rate to the server's, when they differ.
    bool prepareResampler(Error* error);
    // Producer thread: converts and queues what was pushed; the frames queued.
    size_t resampleIntoRing(const float* const* sources, uint32_t frames);

    AudioRing m_ring;
    double m_wantedRate = 0; // control thread: what setProducerRate asked (0: the server's)
    std::atomic<double> m_producerRate { 0 }; // what push takes
    soxr* m_resampler = nullptr; // the producer's while pushes are let in
    size_t m_resamplerSlice = 0; // input frames of every call to the resampler
    std::vector<float> m_staged[kChannels]; // the producer's, gathering one slice
    size_t m_stagedFrames = 0;
    std::vector<float> m_resampled[kChannels];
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
