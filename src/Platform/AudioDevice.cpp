#include "AudioDevice.h"

#include "JackClients.h"
#include "JackOutput.h"
#include "Log.h"
#include "RealTimeThread.h"
#include "ThreadName.h"

#include <RtAudio.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string_view>
#include <thread>
#include <time.h>
#include <vector>

namespace {

constexpr const char* kErrorDomain = "AudioDevice";
// Pointer arrays for one cycle live on the device thread's stack.
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxNullBufferFrames = 16384;
// The null device's test input: 440 Hz at -12 dBFS.
constexpr double kTestToneFrequency = 440.0;
constexpr double kTestToneAmplitude = 0.25;
// What the null device leaves in its output before each cycle.
constexpr float kStaleSample = 0.618034f;
// The paced null device's SCHED_FIFO priority, as a JACK client's process thread has.
constexpr int kNullDevicePriority = 10;

uint64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

bool pulseServerReachable()
{
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native", ec);
}

RtAudio::Api rtApi(AudioBackend backend)
{
    switch (backend) {
    case AudioBackend::PulseAudio:
        return RtAudio::LINUX_PULSE;
    case AudioBackend::Alsa:
        return RtAudio::LINUX_ALSA;
    default:
        return RtAudio::UNSPECIFIED;
    }
}

// The backends to try, best first, for the given options.
std::vector<AudioBackend> candidates(const AudioDeviceOptions& options)
{
    if (options.backend == AudioBackend::Null
        || (options.backend != AudioBackend::Automatic && !options.standInWhenRefused))
        return { options.backend };
    if (options.backend != AudioBackend::Automatic)
        return { options.backend, AudioBackend::Null };
    // JACK is tried by opening the stream's own client: a server that does not run
    // refuses it at once, and one that does is not asked twice.
    std::vector<AudioBackend> order { AudioBackend::Jack };
    if (pulseServerReachable())
        order.push_back(AudioBackend::PulseAudio);
    order.push_back(AudioBackend::Alsa);
    order.push_back(AudioBackend::Null);
    return order;
}

// The rate a device runs at when asked for `wanted`, from what it says it supports.
double grantedRate(AudioBackend backend, const RtAudio::DeviceInfo& info, double wanted)
{
    if (backend == AudioBackend::PulseAudio || info.sampleRates.empty())
        return wanted;
    for (unsigned rate : info.sampleRates)
        if (double(rate) == wanted)
            return wanted;
    if (info.preferredSampleRate)
        return info.preferredSampleRate;
    return info.sampleRates.back();
}

// The first device with output, the default one when it has output.
bool findOutputDevice(RtAudio& rt, unsigned* id, RtAudio::DeviceInfo* info)
{
    const unsigned count = rt.getDeviceCount();
    if (count == 0)
        return false;
    const unsigned preferred = rt.getDefaultOutputDevice();
    for (unsigned i = 0; i <= count; ++i) {
        const unsigned candidate = i == 0 ? preferred : i - 1;
        if (candidate >= count)
            continue;
        RtAudio::DeviceInfo found = rt.getDeviceInfo(candidate);
        if (found.probed && found.outputChannels > 0) {
            *id = candidate;
            *info = std::move(found);
            return true;
        }
    }
    return false;
}

// What the device layer learned of the JACK server when a stream last opened on it,
// so that neither a play nor a rate query opens a client of its own to ask again.
// Forgotten when a stream on that server is lost or fails to open; kept per server
// name (JACK_DEFAULT_SERVER), as tests run servers of their own.
class JackServerMemo {
public:
    static JackServerMemo& shared()
    {
        static JackServerMemo* memo = new JackServerMemo; // used from any thread until exit
        return *memo;
    }
    double rate()
    {
        std::lock_guard lock(m_mutex);
        return m_server == serverName() ? m_rate : 0;
    }
    void remember(double rate)
    {
        std::lock_guard lock(m_mutex);
        m_server = serverName();
        m_rate = rate;
    }
    void forget()
    {
        std::lock_guard lock(m_mutex);
        m_rate = 0;
    }

private:
    static std::string serverName()
    {
        const char* name = std::getenv("JACK_DEFAULT_SERVER");
        return name ? name : "";
    }
    std::mutex m_mutex;
    std::string m_server;
    double m_rate = 0;
};

// A NULL-terminated port list from libjack, freed with it.
struct JackPortList {
    const char** names = nullptr;
    JackPortList(jack_client_t* client, unsigned long flags)
        : names(jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags))
    {
    }
    ~JackPortList() { jack_free(names); }
    JackPortList(const JackPortList&) = delete;
    JackPortList& operator=(const JackPortList&) = delete;
    uint32_t size() const
    {
        uint32_t count = 0;
        while (names && names[count])
            ++count;
        return count;
    }
};

} // namespace

const char* audioBackendName(AudioBackend backend)
{
    switch (backend) {
    case AudioBackend::Automatic:
        return "automatic";
    case AudioBackend::Jack:
        return "JACK";
    case AudioBackend::PulseAudio:
        return "PulseAudio";
    case AudioBackend::Alsa:
        return "ALSA";
    case AudioBackend::Null:
        return "null";
    }
    return "?";
}

struct AudioDevice::Impl {
    // One stream and what its callback needs: an RtAudio stream (ALSA, PulseAudio), or
    // a JACK client of our own, whose one client is the stream (RtAudio's JACK backend
    // opens extra clients to list devices at every open).
    struct Stream {
        Impl* owner = nullptr;
        uint32_t outputChannels = 0;
        // The callback's gate: `stop` closes it and then waits until no cycle is under
        // way, because a backend's abort may return while its thread is still inside
        // the callback (ALSA and PulseAudio call it outside their stream lock).
        std::atomic<bool> delivering { false };
        std::atomic<uint32_t> cyclesUnderWay { 0 };
        // The backend's thread names itself in its first cycle (RtAudio and libjack start
        // it unnamed). Device thread only.
        bool threadNamed = false;
        std::unique_ptr<RtAudio> rt;

        jack_client_t* jack = nullptr;
        jack_port_t* jackOutputs[kMaxChannels] = {};
        jack_port_t* jackInputs[kMaxChannels] = {};
        uint32_t jackInputChannels = 0;
        // Set on JACK's notification threads, read on its process thread.
        std::atomic<bool> jackXrun { false };
        std::atomic<bool> jackShutDown { false };
    };

    Callback callback = nullptr;
    void* context = nullptr;
    AudioDeviceOptions options;

    std::atomic<bool> open { false };
    AudioBackend backend = AudioBackend::Null;
    std::string deviceName;
    std::string inputFailure;
    AudioBackend refusedBackend = AudioBackend::Automatic;
    std::string refusal;
    double sampleRate = 0;
    uint32_t bufferFrames = 0;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    long latencyFrames = 0;

    std::atomic<bool> running { false };
    std::atomic<uint64_t> cycles { 0 };
    std::atomic<uint64_t> xruns { 0 };
    uint64_t sampleTime = 0; // device thread only

    std::unique_ptr<Stream> stream;
    std::string openFailure; // filled by the error callback while opening

    std::vector<float> nullInput;
    std::vector<float> nullOutput;
    std::thread nullThread;
    std::atomic<bool> nullStop { false };

    LossHandler lossHandler;
    std::thread watchdog;
    std::mutex watchdogMutex;
    std::condition_variable watchdogWake;
    bool watchdogStop = false;
    // Set by RtAudio's error callback on its own threads; read by the watchdog.
    std::atomic<bool> lossPending { false };
    // Set once a loss was reported: the stream may be half torn down by the backend's
    // own threads, so nothing waits on it any more.
    std::atomic<bool> lost { false };
    std::atomic<bool> lossTextClaimed { false };
    char lossText[256] = {};

    // RtAudio's error callback carries no context: errors go to the device that
    // opened an RtAudio stream last.
    static std::atomic<Impl*> s_errorTarget;

    void runCycle(float* const* input, float* const* output, uint32_t frames, bool xrun)
    {
        const AudioDeviceTestHooks& hooks = options.testHooks;
        const uint64_t cycleIndex = cycles.load(std::memory_order_relaxed);
        // A free-running null device is paced by nothing: it runs ahead of any reading ahead.
        RealTimeThread::setCurrent(backend != AudioBackend::Null || options.nullPacing == NullDevicePacing::RealTime);
        if (hooks.beforeCycle)
            hooks.beforeCycle(hooks.context, input, input ? inputChannels : 0, frames, cycleIndex);
        AudioDeviceCycle cycle;
        cycle.input = inputChannels ? input : nullptr;
        cycle.inputChannels = inputChannels;
        cycle.output = output;
        cycle.outputChannels = outputChannels;
        cycle.frames = frames;
        cycle.sampleTime = sampleTime;
        cycle.hostTime = monotonicNanoseconds();
        cycle.xrun = xrun;
        if (xrun)
            xruns.fetch_add(1, std::memory_order_relaxed);
        callback(context, cycle);
        if (hooks.afterCycle)
            hooks.afterCycle(hooks.context, output, outputChannels, frames, cycleIndex);
        sampleTime += frames;
        cycles.fetch_add(1, std::memory_order_release);
    }

    // Device thread: one cycle through the stream's gate, or silence while it is shut.
    // The cycle is announced before the gate is read (both sequentially consistent):
    // either `stop` sees it under way and waits, or it sees the gate shut.
    static void passGate(Stream* stream, float* const* inputs, float* const* outputs, uint32_t frames, bool xrun)
    {
        if (!stream->threadNamed) {
            nameCurrentThread("T2AudioDevice");
            stream->threadNamed = true;
        }
        stream->cyclesUnderWay.fetch_add(1, std::memory_order_seq_cst);
        if (stream->delivering.load(std::memory_order_seq_cst)) {
            stream->owner->runCycle(inputs, outputs, frames, xrun);
        } else if (outputs) {
            for (uint32_t c = 0; c < stream->outputChannels; ++c)
                std::memset(outputs[c], 0, size_t(frames) * sizeof(float));
        }
        stream->cyclesUnderWay.fetch_sub(1, std::memory_order_release);
    }

    static int rtCallback(
        void* output, void* input, unsigned int frames, double, RtAudioStreamStatus status, void* user)
    {
        Stream* stream = static_cast<Stream*>(user);
        float* outputs[kMaxChannels];
        float* inputs[kMaxChannels];
        for (uint32_t c = 0; output && c < stream->outputChannels; ++c)
            outputs[c] = static_cast<float*>(output) + size_t(c) * frames;
        for (uint32_t c = 0; input && c < stream->owner->inputChannels; ++c)
            inputs[c] = static_cast<float*>(input) + size_t(c) * frames;
        passGate(stream, input ? inputs : nullptr, output ? outputs : nullptr, frames, status != 0);
        return 0;
    }

    static int jackProcess(jack_nframes_t frames, void* user)
    {
        Stream* stream = static_cast<Stream*>(user);
        float* outputs[kMaxChannels];
        float* inputs[kMaxChannels];
        for (uint32_t c = 0; c < stream->outputChannels; ++c)
            outputs[c] = static_cast<float*>(jack_port_get_buffer(stream->jackOutputs[c], frames));
        for (uint32_t c = 0; c < stream->jackInputChannels; ++c)
            inputs[c] = static_cast<float*>(jack_port_get_buffer(stream->jackInputs[c], frames));
        const bool xrun = stream->jackXrun.exchange(false, std::memory_order_acq_rel);
        passGate(stream, stream->jackInputChannels ? inputs : nullptr, outputs, frames, xrun);
        return 0;
    }

    static int jackXrun(void* user)
    {
        static_cast<Stream*>(user)->jackXrun.store(true, std::memory_order_release);
        return 0;
    }

    // JACK's thread: the server went away or threw the client out. The watchdog
    // reports it; nothing here may wait.
    static void jackShutdown(void* user)
    {
        Stream* stream = static_cast<Stream*>(user);
        stream->jackShutDown.store(true, std::memory_order_release);
        stream->owner->claimLoss("the JACK server shut the client down");
    }

    // A backend's thread: the first loss reported is the one the watchdog tells the
    // owner of. Copies into fixed storage only, as JACK's shutdown callback may run
    // where only async-signal-safe calls are allowed.
    void claimLoss(std::string_view text)
    {
        if (lossTextClaimed.exchange(true))
            return;
        const size_t length = std::min(text.size(), sizeof lossText - 1);
        std::memcpy(lossText, text.data(), length);
        lossText[length] = '\0';
        lossPending.store(true, std::memory_order_release);
    }

    // Opens the stream as one client of ours whose ports are connected to the
    // server's physical ports, running at the server's rate and period. Its process
    // callback plays silence until `start` opens the gate.
    bool openJack(const AudioDeviceRequest& request, bool withInput, std::string* why)
    {
        quietJack();
        bool waited = false;
        jack_client_t* client = JackClients::open(options.clientName, nullptr, &waited);
        if (!client) {
            JackServerMemo::shared().forget();
            *why = waited ? "the JACK server did not take the client in time" : "no JACK server is running";
            return false;
        }
        auto opened = std::make_unique<Stream>();
        opened->owner = this;
        opened->jack = client;
        auto discard = [&](const char* reason) {
            JackClients::close(client);
            *why = reason;
            return false;
        };
        const JackPortList playback(client, JackPortIsPhysical | JackPortIsInput);
        const JackPortList capture(client, JackPortIsPhysical | JackPortIsOutput);
        if (playback.size() == 0)
            return discard("no output device");
        const uint32_t outputs = std::clamp(std::min(request.outputChannels, playback.size()), 1u, kMaxChannels);
        const uint32_t inputs = withInput ? std::min({ request.inputChannels, capture.size(), kMaxChannels }) : 0;
        if (withInput && inputs == 0)
            return discard("no input device");
        char name[32];
        for (uint32_t c = 0; c < outputs; ++c) {
            std::snprintf(name, sizeof name, "outport %u", c);
            opened->jackOutputs[c] = jack_port_register(client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            if (!opened->jackOutputs[c])
                return discard("JACK refused an output port");
        }
        for (uint32_t c = 0; c < inputs; ++c) {
            std::snprintf(name, sizeof name, "inport %u", c);
            opened->jackInputs[c] = jack_port_register(client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            if (!opened->jackInputs[c])
                return discard("JACK refused an input port");
        }
        opened->outputChannels = outputs;
        opened->jackInputChannels = inputs;
        jack_set_process_callback(client, &Impl::jackProcess, opened.get());
        jack_set_xrun_callback(client, &Impl::jackXrun, opened.get());
        jack_on_shutdown(client, &Impl::jackShutdown, opened.get());
        if (jack_activate(client) != 0)
            return discard("JACK did not activate the client");
        for (uint32_t c = 0; c < outputs; ++c)
            jack_connect(client, jack_port_name(opened->jackOutputs[c]), playback.names[c]);
        for (uint32_t c = 0; c < inputs; ++c)
            jack_connect(client, capture.names[c], jack_port_name(opened->jackInputs[c]));

        // The device's latency as the physical ports report it, optimistic (the
        // least of each range), playback plus capture.
        jack_latency_range_t range { 0, 0 };
        jack_port_get_latency_range(jack_port_by_name(client, playback.names[0]), JackPlaybackLatency, &range);
        long latency = long(range.min);
        if (inputs > 0) {
            range = { 0, 0 };
            jack_port_get_latency_range(jack_port_by_name(client, capture.names[0]), JackCaptureLatency, &range);
            latency += long(range.min);
        }
        const std::string physical = playback.names[0];
        backend = AudioBackend::Jack;
        deviceName = physical.substr(0, physical.find(':'));
        sampleRate = double(jack_get_sample_rate(client));
        bufferFrames = jack_get_buffer_size(client);
        latencyFrames = latency;
        inputChannels = inputs;
        outputChannels = outputs;
        JackServerMemo::shared().remember(sampleRate);
        stream = std::move(opened);
        return true;
    }

    bool openStream(AudioBackend candidate, const AudioDeviceRequest& request, bool withInput, std::string* why)
    {
        return candidate == AudioBackend::Jack ? openJack(request, withInput, why)
                                               : openRtAudio(candidate, request, withInput, why);
    }

    static void rtError(RtAudioError::Type type, const std::string& text)
    {
        Impl* self = s_errorTarget.load(std::memory_order_acquire);
        if (!self)
            return;
        if (!self->open) {
            self->openFailure = text;
            return;
        }
        // An error of a running stream means the device is gone. ALSA and PulseAudio give
        // nothing but the text of a warning for a card that went away (their threads go
        // on), so a warning that names an error other than an under- or overrun (the
        // cycle's xrun flag reports those) counts too.
        const bool fatal = type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING;
        bool deviceError = false;
        if (type == RtAudioError::WARNING) {
            const bool xrunWarning = text.find("underrun") != std::string::npos
                || text.find("overrun") != std::string::npos || text.find("xrun") != std::string::npos;
            deviceError = !xrunWarning && text.find("error") != std::string::npos;
        }
        if (fatal || deviceError)
            self->claimLoss(text);
    }

    bool openRtAudio(AudioBackend candidate, const AudioDeviceRequest& request, bool withInput, std::string* why)
    {
        try {
            auto opened = std::make_unique<Stream>();
            opened->owner = this;
            opened->rt = std::make_unique<RtAudio>(rtApi(candidate));
            RtAudio* rt = opened->rt.get();
            unsigned outputId = 0;
            RtAudio::DeviceInfo outputInfo;
            if (!findOutputDevice(*rt, &outputId, &outputInfo)) {
                *why = "no output device";
                return false;
            }
            const double rate = grantedRate(candidate, outputInfo, request.sampleRate);
            RtAudio::StreamParameters outputParameters;
            outputParameters.deviceId = outputId;
            outputParameters.nChannels
                = std::clamp(std::min(request.outputChannels, outputInfo.outputChannels), 1u, kMaxChannels);
            RtAudio::StreamParameters inputParameters;
            if (withInput) {
                inputParameters.deviceId = rt->getDefaultInputDevice();
                const RtAudio::DeviceInfo inputInfo = rt->getDeviceInfo(inputParameters.deviceId);
                inputParameters.nChannels = std::min({ request.inputChannels, inputInfo.inputChannels, kMaxChannels });
                if (!inputInfo.probed || inputParameters.nChannels == 0) {
                    *why = "no input device";
                    return false;
                }
            }
            RtAudio::StreamOptions streamOptions;
            streamOptions.flags = RTAUDIO_NONINTERLEAVED | RTAUDIO_SCHEDULE_REALTIME;
            streamOptions.streamName = options.clientName;
            unsigned int frames = std::max(1u, request.bufferFrames);
            inputChannels = withInput ? inputParameters.nChannels : 0;
            outputChannels = outputParameters.nChannels;
            opened->outputChannels = outputChannels;
            openFailure.clear();
            s_errorTarget.store(this, std::memory_order_release);
            rt->openStream(&outputParameters, withInput ? &inputParameters : nullptr, RTAUDIO_FLOAT32, unsigned(rate),
                &frames, &Impl::rtCallback, opened.get(), &streamOptions, &Impl::rtError);
            if (!rt->isStreamOpen()) {
                *why = openFailure.empty() ? "the stream did not open" : openFailure;
                return false;
            }
            backend = candidate;
            deviceName = outputInfo.name;
            sampleRate = rt->getStreamSampleRate() ? double(rt->getStreamSampleRate()) : rate;
            bufferFrames = frames;
            latencyFrames = rt->getStreamLatency();
            this->stream = std::move(opened);
            return true;
        } catch (const RtAudioError& e) {
            *why = e.getMessage();
            return false;
        }
    }

    void openNull(const AudioDeviceRequest& request)
    {
        backend = AudioBackend::Null;
        deviceName = "null";
        sampleRate = options.nullSampleRate > 0 ? options.nullSampleRate : request.sampleRate;
        bufferFrames = std::clamp(request.bufferFrames, 1u, kMaxNullBufferFrames);
        inputChannels = std::min(request.inputChannels, kMaxChannels);
        outputChannels = std::clamp(request.outputChannels, 1u, kMaxChannels);
        latencyFrames = 0;
        nullInput.assign(size_t(inputChannels) * bufferFrames, 0.0f);
        nullOutput.assign(size_t(outputChannels) * bufferFrames, kStaleSample);
    }

    // Control thread, for the null device's thread just started: a paced one runs its
    // cycles as a card's thread does, so it asks for the same real-time priority; a
    // free-running one never sleeps and must not starve the machine. Where the system
    // refuses, it runs on at normal priority. Asked and logged from here, never from the
    // device thread.
    void startNullThread()
    {
        nullThread = std::thread([this] {
            nameCurrentThread("T2NullDevice");
            nullLoop();
        });
        if (options.nullPacing != NullDevicePacing::RealTime)
            return;
        sched_param parameters {};
        parameters.sched_priority = std::min(kNullDevicePriority, sched_get_priority_max(SCHED_FIFO));
        if (const int refused = pthread_setschedparam(nullThread.native_handle(), SCHED_FIFO, &parameters))
            logLine("The null audio device runs without real-time priority: %s", std::strerror(refused));
    }

    void nullLoop()
    {
        float* outputs[kMaxChannels];
        float* inputs[kMaxChannels];
        for (uint32_t c = 0; c < outputChannels; ++c)
            outputs[c] = nullOutput.data() + size_t(c) * bufferFrames;
        for (uint32_t c = 0; c < inputChannels; ++c)
            inputs[c] = nullInput.data() + size_t(c) * bufferFrames;
        const bool paced = options.nullPacing == NullDevicePacing::RealTime;
        const uint64_t period = uint64_t(double(bufferFrames) / sampleRate * 1e9);
        uint64_t deadline = monotonicNanoseconds();
        uint64_t frameCount = 0;
        while (!nullStop.load(std::memory_order_acquire)) {
            bool late = false;
            if (paced) {
                deadline += period;
                const uint64_t now = monotonicNanoseconds();
                if (now > deadline + 4 * period) {
                    // Fell far behind (the machine stalled): start again from now.
                    deadline = now;
                    late = true;
                }
                timespec until { time_t(deadline / 1000000000u), long(deadline % 1000000000u) };
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) { }
            }
            if (options.nullInput == NullDeviceInput::TestTone)
                fillTestTone(frameCount);
            else
                std::fill(nullInput.begin(), nullInput.end(), 0.0f);
            frameCount += bufferFrames;
            std::fill(nullOutput.begin(), nullOutput.end(), kStaleSample);
            runCycle(inputChannels ? inputs : nullptr, outputs, bufferFrames, late);
            if (!paced)
                std::this_thread::yield();
        }
    }

    // The test tone from the stream's first frame on: the same samples in every channel,
    // computed from the frame index so it never drifts.
    void fillTestTone(uint64_t firstFrame)
    {
        const double step = 2.0 * M_PI * kTestToneFrequency / sampleRate;
        for (uint32_t i = 0; i < bufferFrames; ++i) {
            const float sample = float(kTestToneAmplitude * std::sin(step * double(firstFrame + i)));
            for (uint32_t c = 0; c < inputChannels; ++c)
                nullInput[size_t(c) * bufferFrames + i] = sample;
        }
    }

    void reportLoss(const std::string& reason)
    {
        lost.store(true, std::memory_order_release);
        if (backend == AudioBackend::Jack)
            JackServerMemo::shared().forget();
        logLine("Audio device lost (%s, %s): %s", audioBackendName(backend), deviceName.c_str(), reason.c_str());
        if (lossHandler)
            lossHandler(Error { kErrorDomain, 2, reason });
    }

    void watch()
    {
        // A stream that delivers no cycle for this long while running is gone:
        // JACK closes a client whose server stopped without telling us.
        const auto stallLimit = std::chrono::duration<double>(std::max(1.0, 8.0 * bufferFrames / sampleRate));
        uint64_t lastCycles = cycles.load(std::memory_order_acquire);
        auto lastProgress = std::chrono::steady_clock::now();
        std::unique_lock lock(watchdogMutex);
        while (!watchdogStop) {
            watchdogWake.wait_for(lock, std::chrono::milliseconds(50));
            if (watchdogStop)
                break;
            if (lossPending.load(std::memory_order_acquire)) {
                lock.unlock();
                reportLoss(lossText);
                return;
            }
            // A backend that closes the stream on a thread of its own says so in the
            // stream's state before any stall would.
            if (stream && stream->rt && !stream->rt->isStreamRunning()) {
                lock.unlock();
                reportLoss("the server closed the stream");
                return;
            }
            const uint64_t now = cycles.load(std::memory_order_acquire);
            if (now != lastCycles) {
                lastCycles = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress > stallLimit) {
                lock.unlock();
                reportLoss("the device stopped delivering audio");
                return;
            }
        }
    }

    // Control thread: no cycle of the callback starts after this returns, and none is
    // under way; what the graph holds may then be changed or freed. The thread of a
    // lost stream may have been cancelled inside a cycle, so for one of those the
    // wait has an end.
    void closeGate()
    {
        if (!stream)
            return;
        stream->delivering.store(false, std::memory_order_seq_cst);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (stream->cyclesUnderWay.load(std::memory_order_seq_cst) != 0) {
            if (lost.load(std::memory_order_acquire) && std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Control thread, gate shut: stops and closes the stream, and forgets it.
    void closeStream()
    {
        if (!stream)
            return;
        if (stream->jack) {
            JackClients::close(stream->jack, stream->jackShutDown.load(std::memory_order_acquire));
            stream.reset();
            return;
        }
        RtAudio& rt = *stream->rt;
        try {
            if (rt.isStreamOpen()) {
                if (rt.isStreamRunning())
                    rt.abortStream();
                rt.closeStream();
            }
        } catch (const RtAudioError& e) {
            logLine("Closing the audio device: %s", e.getMessage().c_str());
        }
        Impl* self = this;
        s_errorTarget.compare_exchange_strong(self, nullptr);
        stream.reset();
    }

    void stopWatchdog()
    {
        if (!watchdog.joinable())
            return;
        {
            std::lock_guard lock(watchdogMutex);
            watchdogStop = true;
        }
        watchdogWake.notify_all();
        watchdog.join();
    }
};

std::atomic<AudioDevice::Impl*> AudioDevice::Impl::s_errorTarget { nullptr };

AudioDevice::AudioDevice()
    : m_impl(std::make_unique<Impl>())
{
}

AudioDevice::~AudioDevice() { close(); }

bool AudioDevice::open(const AudioDeviceOptions& options, const AudioDeviceRequest& request, Callback callback,
    void* context, Error* error)
{
    close();
    Impl& d = *m_impl;
    if (!callback || request.sampleRate <= 0 || !(request.sampleRate < 1e7))
        return fail(error, Error { kErrorDomain, 1, "invalid stream request" });
    d.options = options;
    d.callback = callback;
    d.context = context;
    d.cycles.store(0);
    d.xruns.store(0);
    d.lossPending.store(false);
    d.lossTextClaimed.store(false);
    d.lost.store(false);
    d.inputFailure.clear();
    d.refusedBackend = AudioBackend::Automatic;
    d.refusal.clear();
    if (options.testHooks.refuseOpen && options.testHooks.refuseOpen(options.testHooks.context))
        return fail(error, Error { kErrorDomain, 3, "the device was refused by a test" });
    std::string failures;
    for (AudioBackend candidate : candidates(options)) {
        if (candidate == AudioBackend::Null) {
            AudioDeviceRequest granted = request;
            if (!options.nullHasInput && request.inputChannels > 0) {
                granted.inputChannels = 0;
                d.inputFailure = std::string(audioBackendName(candidate)) + ": no input device";
                logLine("%s opened without input: no input device", audioBackendName(candidate));
            }
            d.openNull(granted);
            d.open = true;
            break;
        }
        std::string why;
        bool opened = d.openStream(candidate, request, request.inputChannels > 0, &why);
        if (!opened && request.inputChannels > 0) {
            // Playing without the microphone beats not playing at all; the owner is
            // told through inputFailure().
            std::string outputOnlyWhy;
            opened = d.openStream(candidate, request, false, &outputOnlyWhy);
            if (opened) {
                d.inputFailure = std::string(audioBackendName(candidate)) + ": " + why;
                logLine("%s opened without input: %s", audioBackendName(candidate), why.c_str());
            } else {
                why = outputOnlyWhy;
            }
        }
        if (opened) {
            d.open = true;
            break;
        }
        if (candidate == options.backend)
            d.refusal = why;
        failures += std::string(failures.empty() ? "" : "; ") + audioBackendName(candidate) + ": " + why;
    }
    if (!d.open) {
        d.refusal.clear();
        return fail(error, Error { kErrorDomain, 3, failures });
    }
    if (!failures.empty())
        logLine("Audio device fell back to %s (%s)", audioBackendName(d.backend), failures.c_str());
    if (options.backend != AudioBackend::Automatic && d.backend != options.backend)
        d.refusedBackend = options.backend;
    else
        d.refusal.clear();
    return true;
}

bool AudioDevice::start(Error* error)
{
    Impl& d = *m_impl;
    if (!d.open)
        return fail(error, Error { kErrorDomain, 4, "the device is not open" });
    if (d.lost.load(std::memory_order_acquire))
        return fail(error, Error { kErrorDomain, 6, "the device was lost; close and open it again" });
    if (d.running.load())
        return true;
    d.sampleTime = 0;
    if (d.backend == AudioBackend::Null) {
        d.nullStop.store(false);
        d.startNullThread();
    } else {
        d.stream->delivering.store(true, std::memory_order_seq_cst);
        if (d.stream->rt) {
            try {
                d.stream->rt->startStream();
            } catch (const RtAudioError& e) {
                d.stream->delivering.store(false, std::memory_order_seq_cst);
                return fail(error, Error { kErrorDomain, 5, e.getMessage() });
            }
        }
        d.watchdogStop = false;
        d.watchdog = std::thread([&d] {
            nameCurrentThread("T2DeviceWatch");
            d.watch();
        });
    }
    d.running.store(true);
    return true;
}

void AudioDevice::stop()
{
    Impl& d = *m_impl;
    if (!d.running.exchange(false))
        return;
    d.stopWatchdog();
    if (d.backend == AudioBackend::Null) {
        d.nullStop.store(true);
        if (d.nullThread.joinable())
            d.nullThread.join();
        return;
    }
    d.closeGate();
    // A JACK client stays active, playing silence behind the shut gate, until close.
    try {
        // Aborting, not stopping: a stop waits for the callback to drain the output,
        // and a device that has gone away never calls back again.
        if (d.stream && d.stream->rt && d.stream->rt->isStreamRunning())
            d.stream->rt->abortStream();
    } catch (const RtAudioError& e) {
        logLine("Stopping the audio device: %s", e.getMessage().c_str());
    }
}

void AudioDevice::close()
{
    stop();
    Impl& d = *m_impl;
    d.closeGate(); // also for a stream opened and never started
    d.closeStream();
    d.nullInput.clear();
    d.nullOutput.clear();
    d.open = false;
}

void AudioDevice::setLossHandler(LossHandler handler) { m_impl->lossHandler = std::move(handler); }

bool AudioDevice::isOpen() const { return m_impl->open; }
bool AudioDevice::isRunning() const { return m_impl->running.load(); }
AudioBackend AudioDevice::backend() const { return m_impl->backend; }
std::string AudioDevice::deviceName() const { return m_impl->deviceName; }
double AudioDevice::sampleRate() const { return m_impl->sampleRate; }
uint32_t AudioDevice::bufferFrames() const { return m_impl->bufferFrames; }
uint32_t AudioDevice::inputChannels() const { return m_impl->inputChannels; }
const std::string& AudioDevice::inputFailure() const { return m_impl->inputFailure; }
AudioBackend AudioDevice::refusedBackend() const { return m_impl->refusedBackend; }
const std::string& AudioDevice::refusal() const { return m_impl->refusal; }
uint32_t AudioDevice::outputChannels() const { return m_impl->outputChannels; }
long AudioDevice::latencyFrames() const { return m_impl->latencyFrames; }
uint64_t AudioDevice::cycles() const { return m_impl->cycles.load(std::memory_order_acquire); }
uint64_t AudioDevice::xruns() const { return m_impl->xruns.load(std::memory_order_relaxed); }

double AudioDevice::probeSampleRate(const AudioDeviceOptions& options, double wantedRate, AudioBackend* backend)
{
    for (AudioBackend candidate : candidates(options)) {
        if (candidate == AudioBackend::Null || candidate == AudioBackend::PulseAudio) {
            if (backend)
                *backend = candidate;
            return candidate == AudioBackend::Null && options.nullSampleRate > 0 ? options.nullSampleRate : wantedRate;
        }
        if (candidate == AudioBackend::Jack) {
            const double rate = knownJackServerSampleRate();
            if (rate > 0) {
                if (backend)
                    *backend = candidate;
                return rate;
            }
            continue;
        }
        try {
            RtAudio stream(rtApi(candidate));
            unsigned id = 0;
            RtAudio::DeviceInfo info;
            if (findOutputDevice(stream, &id, &info)) {
                if (backend)
                    *backend = candidate;
                return grantedRate(candidate, info, wantedRate);
            }
        } catch (const RtAudioError&) {
        }
    }
    if (backend)
        *backend = AudioBackend::Null;
    return options.nullSampleRate > 0 ? options.nullSampleRate : wantedRate;
}

double AudioDevice::jackServerSampleRate()
{
    quietJack();
    jack_client_t* client = JackClients::open("Tessaro2-probe");
    if (!client)
        return 0;
    const double rate = jack_get_sample_rate(client);
    JackClients::close(client);
    return rate;
}

double AudioDevice::knownJackServerSampleRate()
{
    JackServerMemo& memo = JackServerMemo::shared();
    if (const double known = memo.rate(); known > 0)
        return known;
    const double probed = jackServerSampleRate();
    if (probed > 0)
        memo.remember(probed);
    return probed;
}
