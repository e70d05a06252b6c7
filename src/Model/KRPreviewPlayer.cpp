/*
 * Plays one audio preview at a time, from a local file or an http or https stream. play() stops
 * any earlier preview, turns a file: location into a path and probes local files for their rate.
 * It then either uses the engine's open device, installing the stream as its output mix source, or
 * opens a stereo device of its own. A Stream's producer thread decodes into a ring at the device's
 * rate, and the device thread mixes from that ring. A main-loop timer polls checkEnded(), which
 * stops the preview and posts the finish notification once the stream has drained.
 */
#include "KRPreviewPlayer.h"

#include "AudioDevice.h"
#include "AudioRing.h"
#include "AudioSession.h"
#include "FileURL.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "ThreadName.h"
#include "VNAudioFileDecoder.h"
#include "VNInputOutputAudioUnit.h"
#include "VNOutputMixSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace {

// mixInto reads at most this many frames per pass into its scratch buffers; a longer cycle takes
// several passes.
constexpr size_t kScratchFrames = 4096;
// The ring holds this much audio at the stream's rate: 48000 frames at 48000 Hz.
constexpr double kRingSeconds = 1.0;
// Used only when probing gave no rate (a network stream) and the player opens its own device.
constexpr double kFallbackRate = 48000;

bool isNetwork(const std::string& location)
{
    // A prefix match on the scheme only; play() refuses any other location that contains "://".
    return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

} // namespace

// One preview: the decoder thread fills the ring at `rate`; one device thread empties it.
struct KRPreviewPlayer::Stream : VNOutputMixSource {
    AudioRing ring;
    double rate = 0;
    std::atomic<bool> cancelled { false };
    std::atomic<bool> producerDone { false };
    // Set only when decoding stopped short and was not cancelled.
    std::atomic<bool> failed { false };
    // Written by the device thread, read by the main thread's timer.
    std::atomic<bool> ended { false };
    std::atomic<float> gain { 1.0f };
    // Scratch space written only by the device thread inside mixInto.
    float left[kScratchFrames] {};
    float right[kScratchFrames] {};
    std::thread producer;

    Stream(double sampleRate, float volume)
        : rate(sampleRate)
    {
        ring.allocate(2, size_t(sampleRate * kRingSeconds));
        gain.store(volume);
    }

    // Cancel, then join: the producer's captured this stays valid until the thread has exited.
    ~Stream() override
    {
        cancelled.store(true);
        if (producer.joinable())
            producer.join();
    }

    void start(std::string location)
    {
        producer = std::thread([this, location = std::move(location)] {
            nameCurrentThread("KRPreviewRead");
            const VNAudioFileDecoder::Sink sink = [this](const float* const* planes, uint32_t channels, size_t frames) {
                return push(planes, channels, frames);
            };
            std::string message;
            // Only the network decoder is handed the cancel flag; a local decode stops through
            // push() returning false.
            const auto status = isNetwork(location)
                ? VNAudioFileDecoder::decodeNetworkStream(location, rate, sink, &cancelled, &message)
                : VNAudioFileDecoder::decode(location, rate, sink, nullptr, &message);
            if (status != VNAudioFileDecoder::Status::Decoded && !cancelled.load()) {
                logLine("Preview of %s ended early: %s", location.c_str(), message.c_str());
                failed.store(true);
            }
            // The release pairs with the acquire in mixInto, so the device thread that sees
            // producerDone also sees every frame pushed before it.
            producerDone.store(true, std::memory_order_release);
        });
    }

    bool push(const float* const* planes, uint32_t channels, size_t frames)
    {
        if (channels == 0)
            return false;
        for (size_t done = 0; done < frames;) {
            if (cancelled.load())
                return false;
            // A mono source feeds both ring channels from its one plane.
            const float* from[2] = { planes[0] + done, planes[channels > 1 ? 1 : 0] + done };
            const size_t wrote = ring.write(from, frames - done);
            done += wrote;
            // When the ring is full, wait 5 ms for the device thread to drain it, checking
            // cancelled again on each pass.
            if (wrote == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void mixInto(float* const* output, uint32_t channels, uint32_t frames, double sampleRate) noexcept override
    {
        // A device reopened at another rate would play it at the wrong pitch.
        if (sampleRate != rate || channels == 0)
            return;
        const float g = gain.load(std::memory_order_relaxed);
        for (uint32_t offset = 0; offset < frames;) {
            float* into[2] = { left, right };
            const size_t want = std::min<size_t>(frames - offset, kScratchFrames);
            // got falls short of want only when the ring ran dry.
            const size_t got = ring.read(into, want);
            for (uint32_t c = 0; c < channels; ++c) {
                // Even output channels take the left frames and odd ones the right: with 4
                // channels, L R L R.
                const float* from = c % 2 == 0 ? left : right;
                float* out = output[c] + offset;
                for (size_t i = 0; i < got; ++i)
                    out[i] += from[i] * g;
            }
            offset += uint32_t(got);
            if (got < want) {
                // A dry ring while the decoder still runs is an underrun, not the end: ended needs
                // both producerDone and an empty ring.
                if (producerDone.load(std::memory_order_acquire) && ring.readable() == 0)
                    ended.store(true, std::memory_order_release);
                return;
            }
        }
    }
};

// A device of the player's own while the engine holds none.
struct KRPreviewPlayer::Output {
    AudioDevice device;
    Stream* stream = nullptr;

    static void cycle(void* context, const AudioDeviceCycle& cycle)
    {
        auto* self = static_cast<Output*>(context);
        // Each output channel is cleared first, because mixInto only adds.
        for (uint32_t c = 0; c < cycle.outputChannels; ++c)
            std::memset(cycle.output[c], 0, cycle.frames * sizeof(float));
        self->stream->mixInto(cycle.output, cycle.outputChannels, cycle.frames, self->device.sampleRate());
    }
};

KRPreviewPlayer& KRPreviewPlayer::shared()
{
    // Never deleted, so no destructor runs at exit.
    static KRPreviewPlayer* player = new KRPreviewPlayer;
    return *player;
}

KRPreviewPlayer::KRPreviewPlayer() = default;

KRPreviewPlayer::~KRPreviewPlayer() { stop(); }

bool KRPreviewPlayer::play(const std::string& given, Error* error)
{
    stop();
    std::string location = given;
    if (given.rfind("file:", 0) == 0) {
        const std::optional<fs::path> path = FileURL::pathFromString(given);
        if (!path)
            return fail(error, Error::cocoa(-1, localized("The preview's location is not a file.")));
        location = path->string();
    }
    const bool network = isNetwork(location);
    if (!network && location.find("://") != std::string::npos)
        return fail(error, Error::cocoa(-1, localized("Previews play local files and http or https streams only.")));

    double rate = 0;
    uint32_t channels = 0;
    // A network stream is not probed, so its rate stays 0 until a device supplies one.
    if (!network && !VNAudioFileDecoder::probe(location, &rate, &channels))
        return fail(error, Error::cocoa(259, localized("The file holds no audio that can be played.")));

    const std::shared_ptr<VNInputOutputAudioUnit>& engine = VNInputOutputAudioUnit::sharedInstance();
    std::unique_ptr<Output> output;
    if (engine->isDeviceOpen()) {
        // The engine's rate wins, so the decoder produces what mixInto will accept.
        rate = engine->device().sampleRate();
    } else {
        output = std::make_unique<Output>();
        AudioDeviceRequest request;
        request.sampleRate = rate > 0 ? rate : kFallbackRate;
        request.bufferFrames = 1024;
        request.outputChannels = 2;
        request.inputChannels = 0;
        Error deviceError;
        if (!output->device.open(
                AudioSession::shared().deviceOptions(), request, &Output::cycle, output.get(), &deviceError))
            return fail(error, deviceError);
        // Taken from the device after it opens, since the device may run at a rate other than the
        // one requested.
        rate = output->device.sampleRate();
    }

    auto stream = std::make_unique<Stream>(rate, m_volume);
    // The producer starts before the device does; if the device fails to start, the stream is
    // destroyed on return and its destructor joins the thread.
    stream->start(location);
    if (output) {
        output->stream = stream.get();
        Error deviceError;
        if (!output->device.start(&deviceError)) {
            output->device.close();
            return fail(error, deviceError);
        }
    } else {
        VNSetOutputMixSource(stream.get());
    }
    m_stream = std::move(stream);
    m_output = std::move(output);
    m_location = given;
    // Polls every 50 ms; stop() invalidates the timer, so this is never used after the player has
    // stopped.
    m_watch = MainRunLoop::main().scheduleTimer(0.05, true, [this](Timer&) { checkEnded(); });
    return true;
}

void KRPreviewPlayer::stop()
{
    if (m_watch) {
        m_watch->invalidate();
        m_watch.reset();
    }
    // The device is stopped and closed, or the mix source cleared, before the stream is destroyed,
    // so no device thread reads a freed stream.
    if (m_output) {
        m_output->device.stop();
        m_output->device.close();
    } else if (m_stream) {
        VNSetOutputMixSource(nullptr);
    }
    m_output.reset();
    m_stream.reset();
    m_location.clear();
}

bool KRPreviewPlayer::isPlaying() const { return m_stream && !m_stream->ended.load(); }

float KRPreviewPlayer::volume() const { return m_volume; }

void KRPreviewPlayer::setVolume(float volume)
{
    // Stored even while nothing plays, so the next play() starts at this gain.
    m_volume = std::clamp(volume, 0.0f, 1.0f);
    if (m_stream)
        m_stream->gain.store(m_volume);
}

void KRPreviewPlayer::checkEnded()
{
    if (!m_stream || !m_stream->ended.load())
        return;
    // Read before stop() destroys the stream.
    const bool failed = m_stream->failed.load();
    stop();
    Value info;
    // On a normal end the info stays empty; on a failure it carries the failed key set to true.
    if (failed)
        info = Value(Value::Dictionary { { kKRPreviewPlayerFailedKey, Value(true) } });
    NotificationCenter::defaultCenter().post(kKRPreviewPlayerDidFinishNotification, this, std::move(info));
}
