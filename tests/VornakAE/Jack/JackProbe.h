#pragma once

// The tests' own JACK client: output ports that play a known signal from the
// moment the client is activated, and input ports that record what reaches them
// into memory set aside beforehand. Frame k of the probe's timeline is played as
// signal(k) and recorded at index k, so a recorded sample names the frame it was
// played at and the round trip's latency in frames falls out exactly.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace JackProbeSignal {

// Exact in float, never 0, unique over 2^20 frames (21.8 s at 48 kHz).
inline float at(uint64_t frame) { return float((frame & 0xFFFFF) + 1) / 2097152.0f; }
// The frame a recorded sample was played at, or -1 for silence.
inline int64_t frameOf(float sample)
{
    return sample == 0.0f ? -1 : int64_t(double(sample) * 2097152.0 + 0.5) - 1;
}

} // namespace JackProbeSignal

class JackProbe {
public:
    JackProbe(const std::string& name, uint32_t inputs, uint32_t outputs, size_t recordFrames)
        : m_name(name)
        , m_recordings(inputs, std::vector<float>(recordFrames, 0.0f))
        , m_outputCount(outputs)
    {
    }
    ~JackProbe() { close(); }

    bool open()
    {
        jack_status_t status;
        m_client = jack_client_open(m_name.c_str(), jack_options_t(JackNoStartServer | JackUseExactName), &status);
        if (!m_client)
            return false;
        for (size_t i = 0; i < m_recordings.size(); ++i)
            m_inputs.push_back(jack_port_register(m_client, ("in_" + std::to_string(i + 1)).c_str(),
                                                  JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        for (uint32_t i = 0; i < m_outputCount; ++i)
            m_outputs.push_back(jack_port_register(m_client, ("out_" + std::to_string(i + 1)).c_str(),
                                                   JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        jack_set_process_callback(m_client, &JackProbe::process, this);
        jack_set_xrun_callback(m_client, &JackProbe::xrun, this);
        return jack_activate(m_client) == 0;
    }

    void close()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }

    bool connect(const std::string& source, const std::string& destination)
    {
        return jack_connect(m_client, source.c_str(), destination.c_str()) == 0;
    }
    std::string port(const char* kind, uint32_t index) const
    {
        return m_name + ":" + kind + "_" + std::to_string(index + 1);
    }

    uint64_t framesPlayed() const { return m_frame.load(std::memory_order_acquire); }
    // Where on the probe's timeline the server reported an xrun (the first ones).
    std::vector<uint64_t> xrunFrames() const
    {
        return std::vector<uint64_t>(m_xruns, m_xruns + std::min<size_t>(m_xrunCount.load(), kMaxXruns));
    }
    // Read once the recording is full or the client is closed.
    const std::vector<float>& recording(uint32_t input) const { return m_recordings[input]; }
    double sampleRate() const { return m_client ? jack_get_sample_rate(m_client) : 0; }

private:
    static int process(jack_nframes_t frames, void* context)
    {
        JackProbe& self = *static_cast<JackProbe*>(context);
        const uint64_t start = self.m_frame.load(std::memory_order_relaxed);
        for (jack_port_t* port : self.m_outputs) {
            float* out = static_cast<float*>(jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
                out[i] = JackProbeSignal::at(start + i);
        }
        for (size_t p = 0; p < self.m_inputs.size(); ++p) {
            const float* in = static_cast<const float*>(jack_port_get_buffer(self.m_inputs[p], frames));
            std::vector<float>& recording = self.m_recordings[p];
            for (jack_nframes_t i = 0; i < frames && start + i < recording.size(); ++i)
                recording[start + i] = in[i];
        }
        self.m_frame.store(start + frames, std::memory_order_release);
        return 0;
    }

    static int xrun(void* context)
    {
        JackProbe& self = *static_cast<JackProbe*>(context);
        const size_t index = self.m_xrunCount.fetch_add(1);
        if (index < kMaxXruns)
            self.m_xruns[index] = self.m_frame.load(std::memory_order_acquire);
        return 0;
    }

    static constexpr size_t kMaxXruns = 1024;
    std::string m_name;
    std::vector<std::vector<float>> m_recordings;
    uint32_t m_outputCount;
    jack_client_t* m_client = nullptr;
    std::vector<jack_port_t*> m_inputs;
    std::vector<jack_port_t*> m_outputs;
    std::atomic<uint64_t> m_frame { 0 };
    uint64_t m_xruns[kMaxXruns] = {};
    std::atomic<size_t> m_xrunCount { 0 };
};

// Checks a recording of the probe's signal: every non-silent sample must come
// back at the same distance from the frame it was played at. Returns that
// distance (the round trip in frames) or -1, and counts samples that broke it.
// A sample that breaks it near a server xrun is put down to the server (the dummy
// driver skips a cycle when the machine is overloaded) and counted apart. An xrun
// is stamped when its notification arrives, up to `lag` frames after it happened.
struct RoundTrip {
    int64_t latency = -1;
    size_t samples = 0;
    size_t mismatches = 0;         // not explained by an xrun
    size_t mismatchesAtXruns = 0;  // within reach of an xrun
    int64_t firstMismatch = -1;
};

// Whether recorded frame `r` lies where an xrun stamped at one of `xruns` may have
// disturbed it: up to `lag` frames before the stamp, `after` frames after it (a
// few periods, plus the time the disturbance takes to come round).
inline bool nearXrun(const std::vector<uint64_t>& xruns, uint64_t r, uint64_t lag, uint64_t after = 4096)
{
    for (uint64_t x : xruns)
        if (r + lag >= x && r <= x + after)
            return true;
    return false;
}

inline RoundTrip measureRoundTrip(const std::vector<float>& recording, size_t upTo,
                                  const std::vector<uint64_t>& xruns = {}, uint64_t lag = 0)
{
    RoundTrip result;
    for (size_t r = 0; r < upTo && r < recording.size(); ++r) {
        const int64_t played = JackProbeSignal::frameOf(recording[r]);
        if (played < 0 && result.latency < 0)
            continue;
        const int64_t latency = int64_t(r) - played;
        if (result.latency < 0)
            result.latency = latency;
        ++result.samples;
        if (played < 0 || latency != result.latency) {
            if (nearXrun(xruns, r, lag)) {
                ++result.mismatchesAtXruns;
                continue;
            }
            if (result.firstMismatch < 0)
                result.firstMismatch = int64_t(r);
            ++result.mismatches;
        }
    }
    return result;
}
