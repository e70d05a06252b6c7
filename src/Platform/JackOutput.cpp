#include "JackOutput.h"

#include "JackClients.h"
#include "ResamplerWarmUp.h"
#include "ThreadName.h"

#include <jack/jack.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kErrorDomain = "JackOutput";
// Room for the longest device cycle (0.128 s at 192 kHz) plus JACK's longest period.
constexpr size_t kRingFrames = 32768;
constexpr const char* kPortNames[JackOutput::kChannels] = { "out_1", "out_2" };
// What the resampler hands over at once, per channel, in server frames.
constexpr size_t kResampledFrames = 4096;

} // namespace

void quietJack()
{
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
    });
}

JackOutput::JackOutput()
{
    m_ring.allocate(kChannels, kRingFrames);
    for (auto& buffer : m_resampled)
        buffer.assign(kResampledFrames, 0.0f);
}

JackOutput::~JackOutput()
{
    close();
    // A push may still be converting: wait for it, as open and setProducerRate do.
    while (m_pushesUnderWay.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    soxr_delete(m_resampler);
}

bool JackOutput::setProducerRate(double rate, Error* error)
{
    if (!(rate >= 0) || !std::isfinite(rate))
        return fail(error, Error { kErrorDomain, 5, "the producer's rate is not a rate" });
    m_wantedRate = rate;
    if (!m_client)
        return true; // made when the client opens and the server's rate is known
    // Shut the gate, as open does, while the resampler changes hands.
    const bool wasActive = m_active.exchange(false, std::memory_order_seq_cst);
    while (m_pushesUnderWay.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    const bool prepared = prepareResampler(error);
    if (wasActive && prepared && !m_serverGone.load(std::memory_order_acquire))
        m_active.store(true, std::memory_order_seq_cst);
    return prepared;
}

bool JackOutput::prepareResampler(Error* error)
{
    soxr_delete(m_resampler);
    m_resampler = nullptr;
    const double server = m_rate.load();
    const double producer = m_wantedRate > 0 ? m_wantedRate : server;
    m_producerRate.store(producer, std::memory_order_relaxed);
    if (producer == server)
        return true;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t failure = nullptr;
    m_resampler = soxr_create(producer, server, kChannels, &failure, &io, &quality, &runtime);
    if (!m_resampler || failure) {
        soxr_delete(m_resampler);
        m_resampler = nullptr;
        m_producerRate.store(0, std::memory_order_relaxed); // nothing is taken
        return fail(error,
            Error { kErrorDomain, 6,
                "can't convert " + std::to_string(producer) + " Hz to the server's " + std::to_string(server)
                    + " Hz: " + (failure ? failure : "no resampler") });
    }
    // Each call hands over at most one buffer's worth of output per slice of input.
    m_resamplerSlice = std::max<size_t>(1, size_t(double(kResampledFrames / 2) * producer / server));
    for (auto& staged : m_staged)
        staged.assign(m_resamplerSlice, 0.0f);
    m_stagedFrames = 0;
    // Warmed up in calls of one slice, the only size a push hands it; what silence is
    // still in it plays first.
    const uint64_t silence = resamplerWarmUpFrames(producer, server, kResampledFrames);
    const float* zeros[kChannels] = { m_staged[0].data(), m_staged[1].data() };
    float* outputs[kChannels] = { m_resampled[0].data(), m_resampled[1].data() };
    uint64_t made = 0;
    if (!warmUpResampler(m_resampler, zeros, m_resamplerSlice,
            (silence + m_resamplerSlice - 1) / m_resamplerSlice * m_resamplerSlice, outputs, kResampledFrames, &made)) {
        const std::string reason = soxr_error(m_resampler);
        soxr_delete(m_resampler);
        m_resampler = nullptr;
        m_producerRate.store(0, std::memory_order_relaxed);
        return fail(error, Error { kErrorDomain, 6, "the resampler failed warming up: " + reason });
    }
    return true;
}

bool JackOutput::open(const std::string& clientName, Error* error)
{
    if (isOpen())
        return true;
    close();
    if (clientName.empty() || clientName.find(':') != std::string::npos)
        return fail(error, Error { kErrorDomain, 1, "JACK client names cannot hold ':'" });
    quietJack();
    m_client = JackClients::open(clientName);
    if (!m_client)
        return fail(error, Error { kErrorDomain, 2, "no JACK server is running" });
    m_serverGone.store(false);
    // What the producer pushed for an earlier client is not this one's to play.
    while (m_pushesUnderWay.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    m_ring.reset();
    m_producerBlock.store(0, std::memory_order_relaxed);
    m_playing = false;
    m_underruns.store(0);
    m_dropped.store(0);
    m_rateMismatches.store(0);
    m_rate.store(jack_get_sample_rate(m_client));
    if (!prepareResampler(error)) {
        close();
        return false;
    }
    for (uint32_t c = 0; c < kChannels; ++c) {
        m_ports[c] = jack_port_register(m_client, kPortNames[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!m_ports[c]) {
            close();
            return fail(error, Error { kErrorDomain, 3, "JACK refused an output port" });
        }
    }
    jack_set_thread_init_callback(
        m_client, [](void*) { nameCurrentThread("T2JackOutput"); }, nullptr);
    jack_set_process_callback(m_client, &JackOutput::process, this);
    jack_on_shutdown(m_client, &JackOutput::shutdown, this);
    if (jack_activate(m_client) != 0) {
        close();
        return fail(error, Error { kErrorDomain, 4, "JACK did not activate the client" });
    }
    m_active.store(true, std::memory_order_release);
    return true;
}

void JackOutput::close()
{
    m_active.store(false, std::memory_order_seq_cst);
    if (!m_client)
        return;
    JackClients::close(m_client, m_serverGone.load());
    m_client = nullptr;
    std::fill(std::begin(m_ports), std::end(m_ports), nullptr);
}

bool JackOutput::isOpen() const { return m_client && !m_serverGone.load(std::memory_order_acquire); }

std::string JackOutput::clientName() const { return m_client ? jack_get_client_name(m_client) : std::string(); }

std::vector<std::string> JackOutput::portNames() const
{
    std::vector<std::string> names;
    for (jack_port_t* port : m_ports)
        if (port)
            names.emplace_back(jack_port_name(port));
    return names;
}

double JackOutput::sampleRate() const { return m_rate.load(); }

void JackOutput::push(const float* const* channels, uint32_t channelCount, uint32_t frames, double rate)
{
    // Announced before the gate is read (both sequentially consistent): open either
    // sees this push under way and waits for it, or the push sees the gate shut.
    m_pushesUnderWay.fetch_add(1, std::memory_order_seq_cst);
    struct PushEnd {
        std::atomic<uint32_t>& count;
        ~PushEnd() { count.fetch_sub(1, std::memory_order_release); }
    } end { m_pushesUnderWay };
    if (!m_active.load(std::memory_order_seq_cst) || channelCount == 0)
        return;
    if (rate != m_producerRate.load(std::memory_order_relaxed)) {
        m_rateMismatches.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const float* sources[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c)
        sources[c] = channels[std::min(c, channelCount - 1)];
    if (m_resampler) {
        if (const size_t queued = resampleIntoRing(sources, frames); queued > 0)
            m_producerBlock.store(uint32_t(queued), std::memory_order_relaxed);
        return;
    }
    m_producerBlock.store(frames, std::memory_order_relaxed);
    const size_t written = m_ring.write(sources, frames);
    if (written < frames)
        m_dropped.fetch_add(frames - written, std::memory_order_relaxed);
}

size_t JackOutput::resampleIntoRing(const float* const* sources, uint32_t frames)
{
    // The resampler grows its queues when what a call hands it varies: each call gets
    // exactly one slice, the size it was warmed up with, gathered across pushes.
    const float* inputs[kChannels] = { m_staged[0].data(), m_staged[1].data() };
    float* outputs[kChannels] = { m_resampled[0].data(), m_resampled[1].data() };
    size_t queued = 0;
    for (size_t offset = 0; offset < frames;) {
        const size_t taken = std::min<size_t>(m_resamplerSlice - m_stagedFrames, frames - offset);
        for (uint32_t c = 0; c < kChannels; ++c)
            std::copy_n(sources[c] + offset, taken, m_staged[c].data() + m_stagedFrames);
        m_stagedFrames += taken;
        offset += taken;
        if (m_stagedFrames < m_resamplerSlice)
            break;
        m_stagedFrames = 0;
        size_t slice = m_resamplerSlice;
        for (;;) {
            size_t used = 0, made = 0;
            soxr_process(m_resampler, inputs, slice, &used, outputs, kResampledFrames, &made);
            const size_t written = m_ring.write(outputs, made);
            if (written < made)
                m_dropped.fetch_add(made - written, std::memory_order_relaxed);
            queued += made;
            // A full buffer: the resampler may have more to hand over without input.
            if (made < kResampledFrames)
                break;
            slice = 0;
        }
    }
    return queued;
}

int JackOutput::process(uint32_t frames, void* context)
{
    JackOutput& self = *static_cast<JackOutput*>(context);
    float* outputs[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c)
        outputs[c] = static_cast<float*>(jack_port_get_buffer(self.m_ports[c], frames));
    // Two producer cycles and a period absorb the two clocks' jitter; but never more
    // than the ring holds with a period to spare, or a long producer cycle at a high
    // ratio of the rates would wait for ever.
    const size_t target = std::min(
        2 * size_t(self.m_producerBlock.load(std::memory_order_relaxed)) + frames, self.m_ring.capacity() - frames);
    size_t available = self.m_ring.readable();
    if (!self.m_playing) {
        if (self.m_producerBlock.load(std::memory_order_relaxed) == 0 || available < target) {
            for (float* output : outputs)
                std::fill_n(output, frames, 0.0f);
            return 0;
        }
        // Start from the newest `target` frames: what waited longer is stale.
        self.m_dropped.fetch_add(self.m_ring.skip(available - target), std::memory_order_relaxed);
        self.m_playing = true;
    }
    const size_t read = self.m_ring.read(outputs, frames);
    if (read < frames) {
        for (float* output : outputs)
            std::fill_n(output + read, frames - read, 0.0f);
        self.m_underruns.fetch_add(1, std::memory_order_relaxed);
        self.m_playing = false;
        return 0;
    }
    // The producer's clock runs faster than JACK's: let go of what piled up.
    available = self.m_ring.readable();
    if (available > 2 * target)
        self.m_dropped.fetch_add(self.m_ring.skip(available - target), std::memory_order_relaxed);
    return 0;
}

void JackOutput::shutdown(void* context)
{
    JackOutput& self = *static_cast<JackOutput*>(context);
    self.m_active.store(false, std::memory_order_release);
    self.m_serverGone.store(true, std::memory_order_release);
}
