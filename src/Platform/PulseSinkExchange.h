#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// One exchange with the sound server (PulseAudio, or PipeWire through its PulseAudio
// interface) about its default output, on the calling thread: connect without starting
// a server, find the default output, hand its description to the caller, and run until
// the caller says the exchange is over or about a second has passed. Platform-internal:
// only the platform layer sees libpulse's types.

#include <pulse/pulseaudio.h>

#include <functional>

class PulseSinkExchange {
public:
    // Called once with the default output (null when the server has none). Answers
    // true when the exchange is over, false when it started an operation whose
    // callback calls finish().
    using WithSink = std::function<bool(pa_context*, const pa_sink_info*, PulseSinkExchange&)>;

    // False when no server answered in time.
    static bool run(WithSink withSink);
    void finish() { m_done = true; }

private:
    static void stateChanged(pa_context* context, void* userdata);
    static void serverInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);

    WithSink m_withSink;
    bool m_done = false;
    bool m_sinkSeen = false;
};
