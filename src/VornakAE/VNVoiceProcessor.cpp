/*
 * Runs captured audio through the WebRTC audio processing library (echo cancellation, noise
 * suppression, gain control) in 10 ms chunks, using the played audio as the echo reference.
 * prepare measures the library's own delay once per settings and rate, then sizes the ring buffers
 * and the fixed latency. start resets the rings and launches a helper thread. processCapture
 * writes input to the capture ring and reads processed audio a fixed number of frames back,
 * returning silence wherever it is missing. The first call decides who drains chunks through the
 * library: the helper, when the call comes on a real-time thread, or processCapture itself
 * otherwise. addPlayed downmixes the played output into the reference ring.
 */
#include "VNVoiceProcessor.h"

#include "VNAudioUnit.h"

#include "RealTimeThread.h"
#include "ThreadName.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC diagnostic pop

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// What the helper's wake-ups and the library's work may take beyond a chunk and two
// cycles before processed input comes too late.
constexpr double kMarginSeconds = 0.03;
// How long the helper sleeps between drains. It is part of what kMarginSeconds has to cover.
constexpr auto kHelperPoll = std::chrono::milliseconds(2);
// The longest library delay looked for by the measurement.
constexpr double kLongestLibraryDelay = 0.1;

// Starts as kUndecided at each start; the first processCapture sets it, and it then stays fixed
// until the next start.
enum Mode { kUndecided = 0, kHelper = 1, kInline = 2 };

} // namespace

// Holds the library instance and the stream formats it was initialized with. The captured stream
// has the processor's channels; the played reference is always mono at the same rate.
struct VNVoiceProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> library;
    webrtc::StreamConfig capture;
    webrtc::StreamConfig played;
    int echoDelayMs = 0;
    bool echoCancellation = false;

    // Control thread: a processor for `settings`; false when the library refuses them.
    bool make(const Settings& settings, int sampleRate, int channels)
    {
        webrtc::Config config;
        // Ownership of each object passes to the config, which is why they are allocated with new.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        library.reset(webrtc::AudioProcessing::Create(config));
        if (!library)
            return false;
        echoCancellation = settings.echoCancellation;
        if (settings.echoCancellation) {
            // Drift compensation is turned off before the echo canceller is enabled.
            library->echo_cancellation()->enable_drift_compensation(false);
            library->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
            if (library->echo_cancellation()->Enable(true) != 0)
                return false;
        }
        if (settings.noiseSuppression) {
            library->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
            if (library->noise_suppression()->Enable(true) != 0)
                return false;
        }
        // The high-pass filter comes with either echo cancellation or noise suppression. Its
        // Enable result is not checked.
        if (settings.echoCancellation || settings.noiseSuppression)
            library->high_pass_filter()->Enable(true);
        if (settings.gainControl) {
            library->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
            if (library->gain_control()->Enable(true) != 0)
                return false;
        }
        capture = webrtc::StreamConfig(sampleRate, channels);
        played = webrtc::StreamConfig(sampleRate, 1);
        return initialize();
    }

    // Control thread: the library's state afresh, the settings kept.
    bool initialize()
    {
        webrtc::ProcessingConfig processing;
        processing.input_stream() = capture;
        processing.output_stream() = capture;
        processing.reverse_input_stream() = played;
        processing.reverse_output_stream() = played;
        // The library returns 0 on success. Calling this again resets its adaptive state while
        // keeping the enabled components.
        return library->Initialize(processing) == 0;
    }

    // One chunk: the played one first, then the captured one, in place.
    void process(float* const* input, float* playedChunk)
    {
        // The reference goes in before the capture, so the echo canceller has already seen the
        // played chunk that the captured chunk may contain.
        float* reverse[1] = { playedChunk };
        library->ProcessReverseStream(reverse, played, played, reverse);
        if (echoCancellation)
            library->set_stream_delay_ms(echoDelayMs);
        library->ProcessStream(input, capture, capture, input);
    }
};

VNVoiceProcessor::VNVoiceProcessor() = default;

VNVoiceProcessor::~VNVoiceProcessor() { release(); }

bool VNVoiceProcessor::prepare(const Settings& settings, double sampleRate, uint32_t channels, uint32_t cycleFrames,
    double echoDelay, Error* error)
{
    release();
    m_settings = settings;
    if (!settings.any())
        return true;
    const auto rate = int(sampleRate);
    // The rate must be a whole number of Hz within 8000..192000 and a multiple of 100, so that
    // rate / 100 is a whole 10 ms chunk; for example, 44100 gives 441-frame chunks.
    if (double(rate) != sampleRate || rate < 8000 || rate > 192000 || rate % 100 != 0 || channels == 0
        || channels > AudioBufferList::kMaxBuffers)
        return fail(error,
            Error {
                "VNVoiceProcessor", 1, "Voice processing does not take " + std::to_string(sampleRate) + " Hz audio" });
    // Measured before the channel count is capped, on a one-channel instance; the result is shared
    // by every processor with the same settings and rate.
    const int64_t libraryDelay = measureLibraryDelay(settings, sampleRate);
    auto impl = std::make_unique<Impl>();
    // Channels beyond the cap pass nothing through; their output is zero-filled in processCapture.
    m_channels = std::min(channels, kMaximumChannels);
    if (libraryDelay < 0 || !impl->make(settings, rate, int(m_channels)))
        return fail(error, Error { "VNVoiceProcessor", 2, "The voice processing library refused its settings" });
    // The delay is clamped to 0..0.5 s and rounded to milliseconds; for example, 0.0125 s gives 13
    // ms.
    impl->echoDelayMs = int(std::lround(std::clamp(echoDelay, 0.0, 0.5) * 1000.0));

    m_chunkFrames = uint32_t(rate / 100);
    const auto margin = uint64_t(std::ceil(kMarginSeconds * sampleRate));
    // A chunk, two device cycles and the margin. For example, at 48000 Hz with 256-frame cycles
    // this is 480 + 512 + 1440 = 2432 frames, and the library delay is added on top.
    const uint64_t buffering = m_chunkFrames + 2 * uint64_t(std::max(cycleFrames, 1u)) + margin;
    m_libraryDelay = uint64_t(libraryDelay);
    m_latencyFrames = buffering + m_libraryDelay;
    // Room for the whole delay and a second besides, so a helper held back that long
    // never loses its place.
    const size_t capacity = size_t(m_latencyFrames + uint64_t(sampleRate) + kVNMaximumFramesPerSlice);
    m_capture.allocate(m_channels, capacity);
    m_played.allocate(1, capacity);
    m_processed.allocate(m_channels, capacity);
    if (!m_chunk.allocate(m_channels + 1, m_chunkFrames * sizeof(float))
        || !m_out.allocate(channels, kVNMaximumFramesPerSlice * sizeof(float))
        || !m_mono.allocate(1, kVNMaximumFramesPerSlice * sizeof(float))) {
        // Releases the chunk and output buffers that were already allocated; m_impl is still empty
        // here, so the processor stays inactive.
        release();
        return fail(error, Error { "VNVoiceProcessor", 3, "out of memory" });
    }
    for (uint32_t c = 0; c < channels; ++c)
        m_outPointers[c] = m_out.floats(c);
    m_outChannels = channels;
    m_impl = std::move(impl);
    return true;
}

void VNVoiceProcessor::release()
{
    stop();
    m_impl.reset();
    m_chunk.release();
    m_out.release();
    m_mono.release();
    m_outChannels = 0;
    m_latencyFrames = m_libraryDelay = 0;
}

void VNVoiceProcessor::start()
{
    stop();
    if (!m_impl)
        return;
    m_capture.reset();
    m_played.reset();
    m_processed.reset();
    m_impl->initialize();
    // The library already delays its output by m_libraryDelay, so the output is led in with only
    // the buffering as silence. The total then comes to m_latencyFrames.
    m_silenceAhead = m_latencyFrames - m_libraryDelay;
    m_owed = 0;
    m_late.store(0);
    m_mode.store(kUndecided);
    m_running.store(true);
    // The helper is started even in inline mode. There it only sleeps until stop.
    m_helper = std::thread([this] { helperLoop(); });
}

void VNVoiceProcessor::stop()
{
    m_running.store(false);
    if (m_helper.joinable())
        m_helper.join();
}

void VNVoiceProcessor::helperLoop()
{
    nameCurrentThread("T2VoiceProcess");
    // Below the device's own thread, above everything else, where the system allows.
    sched_param priority {};
    priority.sched_priority = 1;
    // The return value is not checked; where the system refuses real-time scheduling, the helper
    // runs at its default priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    while (m_running.load(std::memory_order_acquire)) {
        // In inline mode processCapture drains on its own thread, so the helper only idles.
        if (m_mode.load(std::memory_order_acquire) == kHelper)
            drain();
        std::this_thread::sleep_for(kHelperPoll);
    }
}

void VNVoiceProcessor::drain() noexcept
{
    const size_t chunk = m_chunkFrames;
    // When more capture is waiting than the leading silence plus one chunk, the device has already
    // read past where this chunk's output belongs.
    const size_t lagLimit = size_t(m_latencyFrames - m_libraryDelay) + chunk;
    float* buffers[kMaximumChannels + 1];
    for (uint32_t c = 0; c <= m_channels; ++c)
        buffers[c] = m_chunk.floats(c);
    float* played = buffers[m_channels];
    // A chunk is processed only when both its capture and its reference are complete, so the two
    // streams advance in step.
    while (m_capture.readable() >= chunk && m_played.readable() >= chunk) {
        if (m_capture.readable() > lagLimit) {
            // The device has gone past this chunk already: keep the stream's places.
            m_capture.skip(chunk);
            m_played.skip(chunk);
            // Writing silence in place of a skipped chunk keeps later processed frames at their
            // right place in the output stream.
            m_processed.writeSilence(chunk);
            continue;
        }
        m_capture.read(buffers, chunk);
        // The reference chunk goes into the last chunk buffer, after the capture channels.
        m_played.read(&played, chunk);
        m_impl->process(buffers, played);
        m_processed.write(buffers, chunk);
    }
}

const float* const* VNVoiceProcessor::processCapture(
    const float* const* input, uint32_t channels, uint32_t frames) noexcept
{
    // Returns the caller's input untouched when the processor is inactive or the cycle is longer
    // than the fixed buffers.
    if (!m_impl || frames > kVNMaximumFramesPerSlice)
        return input;
    if (m_mode.load(std::memory_order_relaxed) == kUndecided)
        m_mode.store(RealTimeThread::isCurrent() ? kHelper : kInline, std::memory_order_release);

    const float* captured[kMaximumChannels];
    for (uint32_t c = 0; c < m_channels; ++c)
        captured[c] = input && c < channels ? input[c] : nullptr;
    m_capture.write(captured, frames);
    if (m_mode.load(std::memory_order_relaxed) == kInline)
        drain();

    // The stream `latencyFrames` back: silence before it began, and in place of
    // whatever has not come back in time.
    float* out[kMaximumChannels];
    for (uint32_t c = 0; c < m_channels; ++c)
        out[c] = m_outPointers[c];
    uint64_t done = std::min<uint64_t>(m_silenceAhead, frames);
    m_silenceAhead -= done;
    for (uint32_t c = 0; c < m_channels; ++c)
        std::memset(out[c], 0, done * sizeof(float));
    // Frames zero-filled earlier because they came late are skipped when they finally arrive. For
    // example, 64 missing frames in one cycle drop the next 64 processed frames, so the output
    // keeps its fixed latency.
    if (m_owed > 0)
        m_owed -= m_processed.skip(m_owed);
    if (m_owed == 0 && done < frames) {
        float* at[kMaximumChannels];
        for (uint32_t c = 0; c < m_channels; ++c)
            at[c] = out[c] + done;
        done += m_processed.read(at, frames - done);
    }
    if (done < frames) {
        const uint64_t missing = frames - done;
        for (uint32_t c = 0; c < m_channels; ++c)
            std::memset(out[c] + done, 0, missing * sizeof(float));
        m_owed += missing;
        // Counts late frames for reporting; render only adds to this count, and start clears it.
        m_late.fetch_add(missing, std::memory_order_relaxed);
    }
    // Output channels beyond the processed ones are zeroed, so every buffer in the returned list
    // is defined.
    for (uint32_t c = m_channels; c < m_outChannels; ++c)
        std::memset(m_outPointers[c], 0, frames * sizeof(float));
    return m_outPointers;
}

void VNVoiceProcessor::addPlayed(const float* const* output, uint32_t channels, uint32_t frames) noexcept
{
    if (!m_impl)
        return;
    // Works in blocks of at most kVNMaximumFramesPerSlice, because the mono scratch buffer holds
    // only one block.
    for (uint32_t offset = 0; offset < frames;) {
        const uint32_t count = std::min<uint32_t>(frames - offset, uint32_t(kVNMaximumFramesPerSlice));
        float* mono = m_mono.floats(0);
        const uint32_t used = std::min(channels, 2u);
        if (used == 0 || !output) {
            std::memset(mono, 0, count * sizeof(float));
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                float sum = 0;
                for (uint32_t c = 0; c < used; ++c)
                    sum += output[c][offset + i];
                // Only the first two channels are averaged; for example, 0.4 and 0.2 give 0.3.
                // With no channels or a null output, the block is written as silence.
                mono[i] = sum / float(used);
            }
        }
        const float* source[1] = { mono };
        m_played.write(source, count);
        offset += count;
    }
}

// Feeds a known signal through a one-channel instance with a silent reference, and returns the
// lag, up to 100 ms, at which the output best matches the input. Results are cached under a static
// mutex, keyed by settings and rate. It returns -1 when the library refuses the settings or no lag
// correlates positively.
int64_t VNVoiceProcessor::measureLibraryDelay(const Settings& settings, double sampleRate)
{
    static std::mutex lock;
    static std::map<std::tuple<bool, bool, bool, double>, int64_t> measured;
    const auto key
        = std::make_tuple(settings.gainControl, settings.echoCancellation, settings.noiseSuppression, sampleRate);
    std::lock_guard<std::mutex> guard(lock);
    if (auto found = measured.find(key); found != measured.end())
        return found->second;

    Impl impl;
    const auto rate = int(sampleRate);
    if (!settings.any() || !impl.make(settings, rate, 1))
        return -1;
    // Sweeps from 200 Hz up for 50 ms, every half second from the first second on: a
    // shape no processing mistakes for noise, whose correlation has one peak.
    const size_t chunk = size_t(rate / 100);
    // Rounded down to whole chunks; for example, at 48000 Hz this is 105600 samples, which is 220
    // chunks.
    const size_t total = size_t(2.2 * sampleRate) / chunk * chunk;
    std::vector<float> input(total), output(total), silence(chunk);
    for (size_t n = 0; n < total; ++n) {
        const double t = double(n) / sampleRate;
        const double phase = std::fmod(t, 0.5);
        // The instantaneous frequency is 200 + 76000 × phase Hz, so each 50 ms sweep rises from
        // 200 Hz to 4000 Hz at amplitude 0.3.
        input[n] = t >= 1.0 && phase < 0.05
            ? float(0.3 * std::sin(2.0 * M_PI * (200.0 * phase + 0.5 * 76000.0 * phase * phase)))
            : 0.0f;
    }
    output = input;
    for (size_t at = 0; at < total; at += chunk) {
        float* channel[1] = { output.data() + at };
        // The silence is zeroed again before every chunk, because the library processes the
        // reference in place.
        std::fill(silence.begin(), silence.end(), 0.0f);
        impl.process(channel, silence.data());
    }
    // Only the sweeps count towards the correlation: a tenth of the samples, so the
    // control thread is held up that much less.
    const auto longest = int64_t(kLongestLibraryDelay * sampleRate);
    std::vector<size_t> sounding;
    for (size_t n = size_t(sampleRate); n < total; ++n)
        if (input[n] != 0.0f)
            sounding.push_back(n);
    int64_t best = -1;
    double bestValue = 0;
    for (int64_t lag = 0; lag <= longest; ++lag) {
        double sum = 0;
        for (const size_t n : sounding)
            if (n + size_t(lag) < total)
                sum += double(input[n]) * double(output[n + size_t(lag)]);
        // The comparison is strict, so ties keep the earliest lag, and a signal with no positive
        // correlation leaves -1.
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    measured[key] = best;
    return best;
}
