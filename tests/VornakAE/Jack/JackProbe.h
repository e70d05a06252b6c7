#pragma once

// The tests' own JACK client: output ports that play a known signal from the
// moment the client is activated, and input ports that record what reaches them
// into memory set aside beforehand. Frame k of the probe's timeline is played as
// signal(k) and recorded at index k, so a recorded sample names the frame it was
// played at and the round trip's latency in frames falls out exactly.
//
// JACK's dummy driver loses its clock on virtual machines (stalls of tens of
// milliseconds, idle or not), and a cycle the server skips disturbs what every
// client hears around it. So the probe notes where it was disturbed, on its own
// timeline: where the server's frame clock jumped between two of its cycles (the
// server skipped it), and where an xrun notification reached it. Tests compare
// samples outside those windows only, and demand a minimum of such clean data.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace JackProbeSignal {

// Exact in float, never 0, unique over 2^20 frames (21.8 s at 48 kHz).
inline float at(uint64_t frame) { return float((frame & 0xFFFFF) + 1) / 2097152.0f; }
// The frame a recorded sample was played at, or -1 for silence.
inline int64_t frameOf(float sample) { return sample == 0.0f ? -1 : int64_t(double(sample) * 2097152.0 + 0.5) - 1; }

} // namespace JackProbeSignal

// A client of the tests' own that only reads the server's graph: which ports exist and
// what is connected to what. A test waits until the server shows what it made (a
// client, its ports, a connection) before it judges what flows, and its failure says
// what it saw.
class JackGraphReader {
public:
    JackGraphReader()
    {
        // A loaded server may not answer the first open in time.
        for (int tries = 0; tries < 3 && !m_client; ++tries) {
            if (tries > 0)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            jack_status_t status;
            m_client = jack_client_open("T2GraphReader", JackNoStartServer, &status);
        }
    }
    ~JackGraphReader()
    {
        if (m_client)
            jack_client_close(m_client);
    }
    JackGraphReader(const JackGraphReader&) = delete;
    JackGraphReader& operator=(const JackGraphReader&) = delete;
    bool isOpen() const { return m_client != nullptr; }

    // The ports whose names match the regular expression.
    std::vector<std::string> ports(const std::string& pattern, unsigned long flags = 0) const
    {
        std::vector<std::string> names;
        if (!m_client)
            return names;
        if (const char** found = jack_get_ports(m_client, pattern.c_str(), nullptr, flags)) {
            for (const char** port = found; *port; ++port)
                names.emplace_back(*port);
            jack_free(found);
        }
        return names;
    }
    bool connected(const std::string& from, const std::string& to) const
    {
        jack_port_t* port = m_client ? jack_port_by_name(m_client, from.c_str()) : nullptr;
        return port && jack_port_connected_to(port, to.c_str());
    }
    // "port -> other, other; ..." for every port matching the pattern, for a failure message.
    std::string describe(const std::string& pattern) const
    {
        if (!m_client)
            return "(no client to read the server's graph)";
        std::ostringstream text;
        const std::vector<std::string> names = ports(pattern);
        if (names.empty())
            text << "no port matching " << pattern;
        for (const std::string& name : names) {
            text << name << " ->";
            if (const char** others
                = jack_port_get_all_connections(m_client, jack_port_by_name(m_client, name.c_str()))) {
                for (const char** other = others; *other; ++other)
                    text << " " << *other;
                jack_free(others);
            }
            text << "; ";
        }
        return text.str();
    }

private:
    jack_client_t* m_client = nullptr;
};

class JackProbe {
public:
    // An xrun notification reaches the probe a few cycles after the skip it reports
    // (more on a loaded machine): samples up to this far before it are suspect.
    static constexpr uint64_t kNotificationLag = 8192;
    // How far a disturbance reaches after it by default: a few periods.
    static constexpr uint64_t kDisturbanceReach = 4096;
    // The longest recording a test may ask for: 20 s at 48 kHz, within the 2^20
    // frames over which the signal names its frame.
    static constexpr size_t kLongestRecording = 48000 * 20;
    static_assert(kLongestRecording < (size_t(1) << 20));

    JackProbe(const std::string& name, uint32_t inputs, uint32_t outputs, size_t recordFrames)
        : m_name(name)
        , m_recordings(inputs, std::vector<float>(std::min(recordFrames, kLongestRecording), 0.0f))
        , m_outputCount(outputs)
    {
    }
    ~JackProbe() { close(); }

    // Tests open it through JackTest::opensWithRetries: a loaded server may refuse a client.
    bool open()
    {
        close();
        m_inputs.clear();
        m_outputs.clear();
        jack_status_t status;
        m_client = jack_client_open(m_name.c_str(), jack_options_t(JackNoStartServer | JackUseExactName), &status);
        if (!m_client)
            return false;
        for (size_t i = 0; i < m_recordings.size(); ++i)
            m_inputs.push_back(jack_port_register(
                m_client, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        for (uint32_t i = 0; i < m_outputCount; ++i)
            m_outputs.push_back(jack_port_register(
                m_client, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        jack_set_process_callback(m_client, &JackProbe::process, this);
        jack_set_xrun_callback(m_client, &JackProbe::xrun, this);
        if (jack_activate(m_client) == 0)
            return true;
        close();
        return false;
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
    // Connects once both ports are there, and returns once the server lists the
    // connection and the probe has played `cycles` more cycles with it, so that what
    // the probe records from then on went through it. Says what it saw when it fails.
    ::testing::AssertionResult connectAndSettle(
        const std::string& source, const std::string& destination, uint64_t cycles = 4)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int result = -1;
        while ((result = jack_connect(m_client, source.c_str(), destination.c_str())) != 0 && result != EEXIST
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        jack_port_t* from = jack_port_by_name(m_client, source.c_str());
        while (!(from && jack_port_connected_to(from, destination.c_str()))
            && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            from = jack_port_by_name(m_client, source.c_str());
        }
        if (!from || !jack_port_connected_to(from, destination.c_str()))
            return ::testing::AssertionFailure()
                << "waited 60 s to connect " << source << " to " << destination << " (jack_connect answered " << result
                << "); the server lists " << JackGraphReader().describe(source.substr(0, source.find(':')) + ":.*");
        const uint64_t settled = framesPlayed() + cycles * jack_get_buffer_size(m_client);
        if (!waitUntilPlayed(settled))
            return ::testing::AssertionFailure()
                << "connected " << source << " to " << destination << ", then the probe stood at frame "
                << framesPlayed() << " for 120 s, waiting for frame " << settled;
        return ::testing::AssertionSuccess();
    }
    std::string port(const char* kind, uint32_t index) const
    {
        return m_name + ":" + kind + "_" + std::to_string(index + 1);
    }

    // Frames played and recorded so far; everything recorded below it is readable.
    uint64_t framesPlayed() const { return m_frame.load(std::memory_order_acquire); }
    size_t capacity() const { return m_recordings.empty() ? 0 : m_recordings[0].size(); }
    // Where on the probe's timeline xrun notifications arrived (the first ones).
    std::vector<uint64_t> xrunFrames() const { return m_xruns.frames(); }
    // Where the server's frame clock jumped between two of the probe's cycles.
    std::vector<uint64_t> clockJumpFrames() const { return m_jumps.frames(); }
    // Read once the recording is full or the client is closed, or below framesPlayed().
    const std::vector<float>& recording(uint32_t input) const { return m_recordings[input]; }
    double sampleRate() const { return m_client ? jack_get_sample_rate(m_client) : 0; }

    // The probe frames around disturbances, merged and sorted: [first, last] pairs.
    // `reach` is how long a disturbance lasts in what a test looks at.
    std::vector<std::pair<uint64_t, uint64_t>> disturbedWindows(uint64_t reach = kDisturbanceReach) const
    {
        std::vector<std::pair<uint64_t, uint64_t>> windows;
        for (uint64_t x : xrunFrames())
            windows.emplace_back(x > kNotificationLag ? x - kNotificationLag : 0, x + reach);
        for (uint64_t j : clockJumpFrames())
            windows.emplace_back(j > 1024 ? j - 1024 : 0, j + reach);
        std::sort(windows.begin(), windows.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& w : windows)
            if (!merged.empty() && w.first <= merged.back().second + 1)
                merged.back().second = std::max(merged.back().second, w.second);
            else
                merged.push_back(w);
        return merged;
    }

    // Frames in [from, to) outside every disturbed window.
    static uint64_t cleanFrames(const std::vector<std::pair<uint64_t, uint64_t>>& windows, uint64_t from, uint64_t to)
    {
        if (to <= from)
            return 0;
        uint64_t clean = to - from;
        for (const auto& [first, last] : windows) {
            const uint64_t a = std::max(first, from), b = std::min(last + 1, to);
            if (a < b)
                clean -= b - a;
        }
        return clean;
    }

    // Plays until `minimumClean` frames from `from` on are settled outside every
    // disturbed window, or the recording is full, or a deadline no healthy machine
    // reaches passes. Returns the frames played and recorded by then (never more
    // than the recording holds, though the probe plays on). Half a second more is
    // played than asked: the round trip's own start and notifications still on
    // their way take some of it.
    uint64_t playUntilClean(uint64_t from, uint64_t minimumClean, uint64_t reach = kDisturbanceReach) const
    {
        minimumClean += 24000;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const uint64_t played = framesPlayed();
            // A notification may still come for the last frames.
            const uint64_t settled = played > kNotificationLag ? played - kNotificationLag : 0;
            if (played >= capacity() || cleanFrames(disturbedWindows(reach), from, settled) >= minimumClean
                || std::chrono::steady_clock::now() > deadline)
                return std::min<uint64_t>(played, capacity());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Plays on until an xrun notification for any frame played so far has had the lag the
    // probe allows it (kNotificationLag frames of its own timeline), so that the disturbed
    // windows read next hold it; says where the probe stood when it did not get there.
    ::testing::AssertionResult awaitLateNotifications() const
    {
        const uint64_t until = framesPlayed() + kNotificationLag;
        if (waitUntilPlayed(until))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << "the probe stood at frame " << framesPlayed() << " for 120 s, waiting to play to frame " << until
            << " for late xrun notifications";
    }

    // Polls until the probe played `frames` frames or a generous deadline passed.
    bool waitUntilPlayed(uint64_t frames) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (framesPlayed() < frames)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

private:
    // Frames noted on one thread and read on another while it runs.
    class Marks {
    public:
        void note(uint64_t frame) // one writer
        {
            const size_t index = m_count.load(std::memory_order_relaxed);
            if (index >= kMax)
                return;
            m_frames[index].store(frame, std::memory_order_relaxed);
            m_count.store(index + 1, std::memory_order_release);
        }
        std::vector<uint64_t> frames() const
        {
            const size_t count = m_count.load(std::memory_order_acquire);
            std::vector<uint64_t> result(count);
            for (size_t i = 0; i < count; ++i)
                result[i] = m_frames[i].load(std::memory_order_relaxed);
            return result;
        }

    private:
        static constexpr size_t kMax = 4096;
        std::atomic<uint64_t> m_frames[kMax] = {};
        std::atomic<size_t> m_count { 0 };
    };

    static int process(jack_nframes_t frames, void* context)
    {
        JackProbe& self = *static_cast<JackProbe*>(context);
        const uint64_t start = self.m_frame.load(std::memory_order_relaxed);
        const jack_nframes_t serverFrame = jack_last_frame_time(self.m_client);
        if (start > 0 && serverFrame != self.m_nextServerFrame)
            self.m_jumps.note(start);
        self.m_nextServerFrame = serverFrame + frames;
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
        self.m_xruns.note(self.m_frame.load(std::memory_order_acquire));
        return 0;
    }

    std::string m_name;
    std::vector<std::vector<float>> m_recordings;
    uint32_t m_outputCount;
    jack_client_t* m_client = nullptr;
    std::vector<jack_port_t*> m_inputs;
    std::vector<jack_port_t*> m_outputs;
    std::atomic<uint64_t> m_frame { 0 };
    jack_nframes_t m_nextServerFrame = 0; // process thread only
    Marks m_xruns;
    Marks m_jumps;
};

// Checks a recording of the probe's signal over [from, upTo): every sample outside
// the disturbed windows must come back at one distance from the frame it was
// played at, the round trip in frames, which is taken as the most common one
// among them.
struct RoundTrip {
    int64_t latency = -1;
    size_t samples = 0; // compared, outside the windows
    size_t disturbed = 0; // inside the windows, not compared
    size_t mismatches = 0; // outside the windows, at another distance or silent
    int64_t firstMismatch = -1;
};

inline bool inWindows(const std::vector<std::pair<uint64_t, uint64_t>>& windows, uint64_t frame)
{
    auto after = std::upper_bound(windows.begin(), windows.end(), std::make_pair(frame, UINT64_MAX));
    return after != windows.begin() && frame <= std::prev(after)->second;
}

inline RoundTrip measureRoundTrip(const std::vector<float>& recording, size_t from, size_t upTo,
    const std::vector<std::pair<uint64_t, uint64_t>>& windows)
{
    RoundTrip result;
    upTo = std::min(upTo, recording.size());
    std::vector<int64_t> latencies;
    for (size_t r = from; r < upTo; ++r) {
        const int64_t played = JackProbeSignal::frameOf(recording[r]);
        if (played >= 0 && !inWindows(windows, r))
            latencies.push_back(int64_t(r) - played);
    }
    if (latencies.empty())
        return result;
    std::sort(latencies.begin(), latencies.end());
    size_t best = 0;
    for (size_t i = 0, run = 0; i < latencies.size(); ++i) {
        run = i > 0 && latencies[i] == latencies[i - 1] ? run + 1 : 1;
        if (run > best) {
            best = run;
            result.latency = latencies[i];
        }
    }
    // The loop closes once the first sample has come round; silence before it is expected.
    size_t closed = from;
    while (closed < upTo && JackProbeSignal::frameOf(recording[closed]) < 0)
        ++closed;
    for (size_t r = closed; r < upTo; ++r) {
        if (inWindows(windows, r)) {
            ++result.disturbed;
            continue;
        }
        ++result.samples;
        const int64_t played = JackProbeSignal::frameOf(recording[r]);
        if (played < 0 || int64_t(r) - played != result.latency) {
            if (result.firstMismatch < 0)
                result.firstMismatch = int64_t(r);
            ++result.mismatches;
        }
    }
    return result;
}
