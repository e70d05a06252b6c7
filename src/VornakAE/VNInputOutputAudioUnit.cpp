#include "VNInputOutputAudioUnit.h"

#include "VNOutputMixSource.h"

#include "AudioSession.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "VNAudioUnitRegistry.h"
#include "VNConverterAudioUnit.h"
#include "VNInputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// JACK reserves ':' between client and port, so the published name uses '-'.
constexpr const char* kPublishedClientName = "Vornak-Tessaro2";
// What the device is asked for: a stereo output, and the microphone's two channels
// (a mono one is granted as one).
constexpr uint32_t kOutputChannels = 2;
constexpr uint32_t kInputChannels = 2;
// How far ahead of the device a graph behind rate converters pulls the
// microphone, measured over device rates and graph rates from 22050 to 96000 Hz
// and cycles from 64 to 6000 frames: the converters prime on about 2048 frames
// and take up to two blocks (of at least 256 frames) more in one cycle than the
// cycle brought, all in device frames. The microphone starts that far behind.
constexpr double kConverterLeadFrames = 2048;
constexpr uint64_t kConverterLeadBlocks = 2;
constexpr uint64_t kConverterSmallestBlock = 256;
// The longest a hand-over may take: a device thread that does not come back from a
// cycle for that long is stuck, and waiting longer would hang the application.
constexpr auto kHandOverLimit = std::chrono::seconds(2);

} // namespace

struct VNInputOutputAudioUnit::Slot {
    std::shared_ptr<VNAudioUnit> graph;
    std::shared_ptr<VNConverterAudioUnit> converter; // to the device's rate, when needed
    VNAudioUnit* source = nullptr; // what the device pulls: the converter, else the graph
    StreamDescription format {};
    VNSampleKind kind = VNSampleKind::Unsupported;
    bool direct = false; // float, non-interleaved: rendered into the device's memory
    VNBufferListStorage scratch; // the source's format, or its channels beyond the device's
    uint64_t handOver = 0;
    uint64_t cushion = 0;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Main thread, once no cycle renders it: the converter lets go of the graph, which
    // its owner stops and takes apart.
    ~Slot()
    {
        if (!converter)
            return;
        converter->detach(graph.get());
        if (converter->running())
            converter->stop();
        if (converter->initialized())
            converter->uninitialize();
    }
};

const std::shared_ptr<VNInputOutputAudioUnit>& VNInputOutputAudioUnit::sharedInstance()
{
    static const auto* instance
        = new std::shared_ptr<VNInputOutputAudioUnit>(std::make_shared<VNInputOutputAudioUnit>());
    return *instance;
}

void VNInputOutputAudioUnit::registerUnitClasses()
{
    VNAudioUnitRegistry::shared().registerClass<VNOutputAudioUnit>("VNOutputAudioUnit");
    VNAudioUnitRegistry::shared().registerClass<VNInputAudioUnit>("VNInputAudioUnit");
}

uint32_t VNInputOutputAudioUnit::subtypeFor(bool input, bool AGCEnabled, bool bypassesVoiceProcessing)
{
    if (!input)
        return kVNRemoteIOSubtype;
    if (AGCEnabled)
        return kVNVoiceProcessingIOSubtype;
    return bypassesVoiceProcessing ? kVNRemoteIOSubtype : kVNVoiceProcessingIOSubtype;
}

VNInputOutputAudioUnit::VNInputOutputAudioUnit() = default;

void VNInputOutputAudioUnit::closeWhenTheProcessEnds()
{
    // The shared unit is never released, so nothing else closes its device at exit. A
    // JACK client still active when its process ends has the server wait for its thread
    // until the server sees the process gone: late cycles for every client. Only the
    // device's thread and the clients are stopped here; the graphs are left as they are.
    static std::once_flag once;
    if (this != sharedInstance().get())
        return;
    std::call_once(once, [] {
        std::atexit([] {
            VNInputOutputAudioUnit& shared = *sharedInstance();
            shared.m_device.close();
            shared.m_published.close();
        });
    });
}

VNInputOutputAudioUnit::~VNInputOutputAudioUnit() { m_device.close(); }

// The device ----------------------------------------------------------------------------

bool VNInputOutputAudioUnit::openDevice(double sampleRate, Error* error)
{
    AudioSession& session = AudioSession::shared();
    // The voice processor is prepared with the device: a switch changed opens it again.
    const Opening wanted { session.deviceOptions(), sampleRate, session.preferredIOBufferDuration(), m_AGCEnabled,
        m_bypassesVoiceProcessing };
    if (m_open && wanted == m_opened)
        return true;
    const bool wasOpen = m_open;
    const Opening previous = m_opened;
    const Slot* latest = m_slots.latest();
    const std::shared_ptr<VNAudioUnit> playing = m_played && latest ? latest->graph : nullptr;
    shutDevice();
    if (open(wanted, error) || !wasOpen)
        return m_open;

    // The device that played opens again with what it played: a graph that cannot have
    // the device it asked for leaves the one that runs running.
    Error again;
    const float volume = m_outputVolume.load(std::memory_order_relaxed);
    if (open(previous, &again)) {
        m_outputVolume.store(volume, std::memory_order_relaxed);
        if (playing && !play(playing))
            logLine("The graph that played before could not be handed over again");
        return false;
    }
    // Nothing plays now: reported as a lost device, so what plays follows.
    m_published.close();
    const uint64_t generation = m_generation;
    MainRunLoop::main().dispatchAsync([this, generation, again] {
        if (generation == m_generation && !m_open)
            postDeviceLost(again);
    });
    return false;
}

bool VNInputOutputAudioUnit::open(const Opening& opening, Error* error)
{
    AudioSession& session = AudioSession::shared();
    // Ask for the graph's rate; the device may run at another (JACK's is fixed), and
    // graphs then play through a converter.
    session.setPreferredSampleRate(opening.rate, nullptr);
    AudioDeviceRequest request;
    request.sampleRate = AudioDevice::probeSampleRate(opening.options, opening.rate);
    request.bufferFrames = uint32_t(std::max(1.0, std::round(opening.bufferDuration * request.sampleRate)));
    request.outputChannels = kOutputChannels;
    request.inputChannels = kInputChannels;
    Error opened;
    if (!m_device.open(opening.options, request, &VNInputOutputAudioUnit::deviceCycle, this, &opened)) {
        logLine("Error creating Output Unit. %s", describe(opened).c_str());
        return fail(error, opened);
    }
    m_subtype = subtypeFor(m_device.inputChannels() > 0, opening.AGCEnabled, opening.bypassesVoiceProcessing);
    m_inputError = {};
    if (m_device.inputChannels() == 0) {
        m_inputError
            = Error { "AudioDevice", 7, "The microphone could not be opened (" + m_device.inputFailure() + ")" };
        logLine("Input/output Audio Unit opened without input. %s", describe(m_inputError).c_str());
    }
    if (m_device.sampleRate() != request.sampleRate) {
        // Playing at another rate than the one the converters were made for would change
        // the pitch: refuse, and let the next opening ask for the rate the device has.
        const Error refused { "NSOSStatusErrorDomain", kVNAudioUnitErr_FormatNotSupported,
            "the device runs at " + std::to_string(m_device.sampleRate()) + " Hz, not at "
                + std::to_string(request.sampleRate) + " Hz" };
        logLine("Error initializing input/output Audio Unit. %s", describe(refused).c_str());
        m_device.close();
        return fail(error, refused);
    }
    m_sampleRate = m_device.sampleRate();

    // Render memory, all of it now: the device thread allocates nothing.
    const uint32_t inputChannels = m_device.inputChannels();
    m_inputRing.allocate(
        inputChannels, std::max<size_t>(8 * size_t(m_device.bufferFrames()), 8 * kVNMaximumFramesPerSlice));
    if (inputChannels > 0 && !m_inputFloat.allocate(inputChannels, kVNMaximumFramesPerSlice * sizeof(float))) {
        const Error memory { "NSOSStatusErrorDomain", -108, "out of memory" };
        logLine("Error initializing input/output Audio Unit. %s", describe(memory).c_str());
        m_device.close();
        return fail(error, memory);
    }
    // The device is stopped: the render thread's state may be set from here. It plays
    // silence until a graph is handed over, whose first cycle starts the input afresh.
    m_renderedHandOver.store(0, std::memory_order_relaxed);
    restartInput(0, 0);

    m_voice.release();
    if (m_subtype == kVNVoiceProcessingIOSubtype && inputChannels > 0) {
        VNVoiceProcessor::Settings voice;
        voice.gainControl = opening.AGCEnabled;
        voice.echoCancellation = voice.noiseSuppression = !opening.bypassesVoiceProcessing;
        const double roundTrip = m_device.latencyFrames() > 0 ? double(m_device.latencyFrames()) / m_sampleRate
                                                              : 2.0 * m_device.bufferFrames() / m_sampleRate;
        Error voiceError;
        if (!m_voice.prepare(voice, m_sampleRate, 1, m_device.bufferFrames(), roundTrip, &voiceError))
            logLine("The microphone is recorded without voice processing. %s", describe(voiceError).c_str());
    }

    const uint64_t generation = ++m_generation;
    m_device.setLossHandler([this, generation](const Error& lost) {
        MainRunLoop::main().dispatchAsync([this, generation, lost] { deviceWasLost(generation, lost); });
    });
    m_outputVolume.store(1.0f);
    m_voice.start();
    Error started;
    if (!m_device.start(&started)) {
        m_voice.stop();
        m_voice.release();
        logLine("Error starting input/output Audio Unit. %s", describe(started).c_str());
        m_device.close();
        return fail(error, started);
    }
    m_open = true;
    m_opened = opening;
    ++m_openings;
    session.deviceDidOpen(m_device.sampleRate(), m_device.bufferFrames());
    followDeviceWithPublishing();
    closeWhenTheProcessEnds();
    logLine("Audio device: %s \"%s\", %g Hz, %u frames, %u in, %u out", audioBackendName(m_device.backend()),
        m_device.deviceName().c_str(), m_device.sampleRate(), m_device.bufferFrames(), m_device.inputChannels(),
        m_device.outputChannels());
    return true;
}

void VNInputOutputAudioUnit::closeDevice()
{
    shutDevice();
    m_published.close();
}

void VNInputOutputAudioUnit::shutDevice()
{
    if (m_open) {
        m_device.stop();
        m_voice.stop();
        m_device.close();
        m_open = false;
        AudioSession::shared().deviceDidClose();
    }
    // No cycle renders anything now: what the device played goes at once.
    m_played = nullptr;
    publish(nullptr);
    waitForHandOver();
    m_inputCushion.store(0);
    m_voice.release();
    m_inputFloat.release();
}

void VNInputOutputAudioUnit::deviceWasLost(uint64_t generation, const Error& error)
{
    if (generation != m_generation || !m_open)
        return;
    // The device is dead: it is closed, and the next opening finds another.
    closeDevice();
    postDeviceLost(error);
}

void VNInputOutputAudioUnit::postDeviceLost(const Error& error)
{
    Value::Dictionary info;
    info["Reason"] = Value(error.description);
    NotificationCenter::defaultCenter().post(
        kVNInputOutputAudioUnitDeviceLostNotification, this, Value(std::move(info)));
}

// Hand-over ---------------------------------------------------------------------------

bool VNInputOutputAudioUnit::play(const std::shared_ptr<VNAudioUnit>& graph)
{
    if (!m_open)
        return false;
    if (!graph) {
        m_played = nullptr;
        m_inputCushion.store(0);
        publish(nullptr);
        return true;
    }
    auto slot = std::make_unique<Slot>();
    slot->graph = graph;
    slot->source = graph.get();
    slot->format = *graph->outputStreamFormat();
    if (slot->format.sampleRate != m_sampleRate) {
        auto converter = std::make_shared<VNConverterAudioUnit>();
        StreamDescription deviceFormat = slot->format;
        deviceFormat.sampleRate = m_sampleRate;
        converter->setOutputStreamFormat(&deviceFormat);
        if (!converter->attach(graph) || !converter->initialize() || !converter->start()) {
            logLine("Can't convert the graph's %g Hz to the device's %g Hz", slot->format.sampleRate, m_sampleRate);
            converter->detach(graph.get());
            return false;
        }
        slot->converter = std::move(converter);
        slot->source = slot->converter.get();
        slot->format = deviceFormat;
        // The graph's input units read the microphone through converters of their own
        // and the graph reaches the device through this one: the microphone starts
        // behind the lead of the two.
        const double ratio = std::max(1.0, m_sampleRate / graph->outputStreamFormat()->sampleRate);
        const uint64_t block = std::max<uint64_t>(m_device.bufferFrames(), kConverterSmallestBlock);
        slot->cushion = uint64_t(std::ceil(ratio * (kConverterLeadFrames + double(kConverterLeadBlocks * block))));
    }
    slot->kind = VNSampleFormat::kindOf(slot->format);
    if (slot->kind == VNSampleKind::Unsupported || slot->format.channelsPerFrame > AudioBufferList::kMaxBuffers) {
        // It would only ever play silence: what plays now goes on.
        logLine("Error kAudioUnitProperty_StreamFormat on output Audio Unit. %s",
            describe({ "NSOSStatusErrorDomain", kVNAudioUnitErr_FormatNotSupported, "unsupported stream format" })
                .c_str());
        return false;
    }
    slot->direct = slot->kind == VNSampleKind::Float32 && slot->format.isNonInterleaved();
    const uint32_t buffers = VNSampleFormat::bufferCount(slot->format);
    if (!slot->scratch.allocate(std::max(buffers, slot->format.channelsPerFrame),
            kVNMaximumFramesPerSlice * std::max(slot->format.bytesPerFrame, 4u)))
        return false;
    slot->handOver = ++m_handOvers;
    m_inputCushion.store(slot->cushion);
    m_played = graph.get();
    publish(std::move(slot));
    return true;
}

bool VNInputOutputAudioUnit::plays(const VNAudioUnit* graph) const { return graph && m_played == graph; }

void VNInputOutputAudioUnit::publish(std::unique_ptr<const Slot> slot) { m_slots.publish(std::move(slot)); }

bool VNInputOutputAudioUnit::handedOver() { return m_slots.collectRetired() == 0; }

bool VNInputOutputAudioUnit::waitForHandOver()
{
    const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
    while (!handedOver()) {
        if (std::chrono::steady_clock::now() > deadline) {
            logLine("The sound device kept rendering a graph it was handed over from");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Publishing and settings ----------------------------------------------------------------

bool VNInputOutputAudioUnit::publish()
{
    m_publishing = true;
    if (m_open)
        followDeviceWithPublishing();
    else if (AudioDevice::knownJackServerSampleRate() <= 0)
        logLine("Can't publish the output as \"%s\": no JACK server is running", kPublishedClientName);
    else
        return true; // registered when a device opens, if that device is not on JACK
    // Publishing that could not be done is left off.
    m_publishing = m_open && (m_device.backend() == AudioBackend::Jack || m_published.isOpen());
    return m_publishing;
}

void VNInputOutputAudioUnit::unpublish()
{
    m_publishing = false;
    m_published.close();
}

void VNInputOutputAudioUnit::followDeviceWithPublishing()
{
    if (!m_publishing)
        return;
    if (m_device.backend() == AudioBackend::Jack)
        m_published.close();
    else
        openPublished();
}

bool VNInputOutputAudioUnit::openPublished()
{
    // The mix comes at the device's rate; the server may run at another.
    Error error;
    if (m_published.setProducerRate(m_sampleRate, &error) && m_published.open(kPublishedClientName, &error))
        return true;
    m_published.close();
    logLine("Can't publish the output as \"%s\": %s", kPublishedClientName, error.description.c_str());
    return false;
}

double VNInputOutputAudioUnit::converterDelay() const
{
    return m_open && m_sampleRate > 0 ? double(inputCushionFrames()) / m_sampleRate : 0.0;
}

double VNInputOutputAudioUnit::voiceProcessingDelay() const
{
    return m_open && m_sampleRate > 0 ? double(m_voice.latencyFrames()) / m_sampleRate : 0.0;
}

double VNInputOutputAudioUnit::deviceLatency() const
{
    return m_open && m_sampleRate > 0 ? double(std::max<long>(m_device.latencyFrames(), 0)) / m_sampleRate : 0.0;
}

float VNInputOutputAudioUnit::outputVolume() const
{
    return m_open ? m_outputVolume.load(std::memory_order_relaxed) : 0.0f;
}

void VNInputOutputAudioUnit::setOutputVolume(float volume)
{
    if (m_open && std::isfinite(volume))
        m_outputVolume.store(std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
}

// The device thread ----------------------------------------------------------------------

void VNInputOutputAudioUnit::deviceCycle(void* context, const AudioDeviceCycle& cycle)
{
    VNInputOutputAudioUnit& self = *static_cast<VNInputOutputAudioUnit*>(context);
    // The graph handed over last, held for the whole cycle: freed on the main thread only
    // after the cycle let go of it.
    const auto held = self.m_slots.read();
    const Slot* slot = held.get();
    if (cycle.input && self.m_inputRing.channels() == cycle.inputChannels) {
        // Nobody took the last cycles' input: keep the newest, the stream stays whole.
        const size_t room = self.m_inputRing.writable();
        if (room < cycle.frames)
            self.m_inputOverflows.fetch_add(self.m_inputRing.skip(cycle.frames - room), std::memory_order_relaxed);
        if (self.m_voice.isPrepared()) {
            for (uint32_t offset = 0; offset < cycle.frames;) {
                const uint32_t frames = std::min<uint32_t>(cycle.frames - offset, uint32_t(kVNMaximumFramesPerSlice));
                const float* slice[AudioBufferList::kMaxBuffers];
                for (uint32_t c = 0; c < cycle.inputChannels; ++c)
                    slice[c] = cycle.input[c] + offset;
                const float* const* processed = self.m_voice.processCapture(slice, cycle.inputChannels, frames);
                const float* voice[AudioBufferList::kMaxBuffers];
                for (uint32_t c = 0; c < cycle.inputChannels; ++c)
                    voice[c] = processed[0];
                self.m_inputRing.write(voice, frames);
                offset += frames;
            }
        } else {
            self.m_inputRing.write(cycle.input, cycle.frames);
        }
        self.m_pushedFrames += cycle.frames;
    }
    const uint64_t handOver = slot ? slot->handOver : 0;
    if (handOver != self.m_renderedHandOver.load(std::memory_order_relaxed))
        self.restartInput(slot ? slot->cushion : 0, cycle.frames);
    self.renderOutput(cycle, slot);
    self.m_renderedHandOver.store(handOver, std::memory_order_release);
    VNMixOutputSource(cycle.output, cycle.outputChannels, cycle.frames, self.m_sampleRate);
    // What the device plays is a mix like any other: bounded, never a NaN.
    for (uint32_t c = 0; c < cycle.outputChannels; ++c)
        VNSampleFormat::boundMix(cycle.output[c], cycle.frames);
    self.m_voice.addPlayed(cycle.output, cycle.outputChannels, cycle.frames);
    self.m_published.push(cycle.output, cycle.outputChannels, cycle.frames, self.m_sampleRate);
}

void VNInputOutputAudioUnit::restartInput(uint64_t cushion, uint32_t cycleFrames) noexcept
{
    // As on a device started this cycle: only this cycle's input waits, and a graph
    // behind converters hears the cushion first.
    const size_t waiting = m_inputRing.readable();
    if (waiting > cycleFrames)
        m_inputRing.skip(waiting - cycleFrames);
    m_pushedFrames = std::min<uint64_t>(waiting, cycleFrames);
    m_poppedFrames = 0;
    m_pendingSilence = cushion;
    m_inputReader = nullptr;
    m_inputLead.store(0, std::memory_order_relaxed);
    m_inputUnderruns.store(0, std::memory_order_relaxed);
    m_inputOverflows.store(0, std::memory_order_relaxed);
}

void VNInputOutputAudioUnit::renderOutput(const AudioDeviceCycle& cycle, const Slot* slot) noexcept
{
    const uint32_t deviceChannels = cycle.outputChannels;
    const uint32_t graphChannels = slot ? std::min(slot->format.channelsPerFrame, AudioBufferList::kMaxBuffers) : 0;
    const bool usable = slot && slot->kind != VNSampleKind::Unsupported && graphChannels > 0;
    const float gain
        = m_outputMuted.load(std::memory_order_relaxed) ? 0.0f : m_outputVolume.load(std::memory_order_relaxed);
    // Devices may ask for more than a unit renders at once: pull in slices.
    for (uint32_t offset = 0; offset < cycle.frames;) {
        const uint32_t frames = std::min<uint32_t>(cycle.frames - offset, uint32_t(kVNMaximumFramesPerSlice));
        bool silent = !usable;
        AudioBufferList list;
        if (usable) {
            AudioTimeStamp timestamp;
            timestamp.sampleTime = double(cycle.sampleTime + offset);
            timestamp.hostTime = cycle.hostTime;
            timestamp.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
            if (slot->direct) {
                list.numberBuffers = graphChannels;
                for (uint32_t c = 0; c < graphChannels; ++c) {
                    list.buffers[c].numberChannels = 1;
                    list.buffers[c].dataByteSize = frames * sizeof(float);
                    list.buffers[c].data = c < deviceChannels ? cycle.output[c] + offset : slot->scratch.buffer(c);
                }
            } else {
                list = slot->scratch.list(size_t(frames) * slot->format.bytesPerFrame);
                list.numberBuffers = VNSampleFormat::bufferCount(slot->format);
            }
            uint32_t flags = 0;
            const VNStatus status = VNAudioUnit::pull(*slot->source, &list, frames, &timestamp, &flags);
            silent = status != 0 || (flags & kAudioUnitRenderAction_OutputIsSilence);
        }
        for (uint32_t c = 0; c < deviceChannels; ++c) {
            float* out = cycle.output[c] + offset;
            if (silent || c >= graphChannels) {
                std::memset(out, 0, frames * sizeof(float));
                continue;
            }
            if (slot->direct) {
                const AudioBuffer& buffer = list.buffers[c];
                if (!buffer.data || buffer.dataByteSize < frames * sizeof(float))
                    std::memset(out, 0, frames * sizeof(float));
                else if (buffer.data != out)
                    std::memcpy(out, buffer.data, frames * sizeof(float));
            } else {
                const bool interleaved = !slot->format.isNonInterleaved();
                const AudioBuffer& buffer = list.buffers[interleaved ? 0 : c];
                const uint32_t bytes = VNSampleFormat::bytesPerSample(slot->kind);
                const uint32_t stride = VNSampleFormat::sampleStride(slot->format);
                if (!buffer.data || buffer.dataByteSize < size_t(frames) * bytes * stride)
                    std::memset(out, 0, frames * sizeof(float));
                else
                    VNSampleFormat::toFloat(slot->kind,
                        static_cast<const uint8_t*>(buffer.data) + (interleaved ? c * bytes : 0), stride, out, frames);
            }
            if (gain != 1.0f)
                for (uint32_t i = 0; i < frames; ++i)
                    out[i] *= gain;
        }
        offset += frames;
    }
}

uint32_t VNInputOutputAudioUnit::readInput(
    const void* reader, float* const* buffers, uint32_t count, uint64_t frames) noexcept
{
    const uint32_t captured = m_inputRing.channels();
    auto silence = [&] {
        for (uint32_t c = 0; c < count; ++c)
            std::memset(buffers[c], 0, frames * sizeof(float));
        return 0u;
    };
    if (frames > kVNMaximumFramesPerSlice || captured == 0 || m_inputFloat.empty())
        return silence();
    if (!m_inputReader)
        m_inputReader = reader;
    else if (m_inputReader != reader)
        return silence();

    float* popped[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < captured; ++c)
        popped[c] = m_inputFloat.floats(c);
    m_poppedFrames += frames;
    const int64_t lead = int64_t(m_poppedFrames) - int64_t(m_pushedFrames);
    if (lead > m_inputLead.load(std::memory_order_relaxed))
        m_inputLead.store(lead, std::memory_order_relaxed);
    const uint64_t cushion = std::min(m_pendingSilence, frames);
    m_pendingSilence -= cushion;
    for (uint32_t c = 0; c < captured; ++c)
        std::memset(popped[c], 0, cushion * sizeof(float));
    float* after[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < captured; ++c)
        after[c] = popped[c] + cushion;
    const size_t got = m_inputRing.read(after, frames - cushion);
    if (got < frames - cushion) {
        for (uint32_t c = 0; c < captured; ++c)
            std::memset(after[c] + got, 0, (frames - cushion - got) * sizeof(float));
        m_inputUnderruns.fetch_add(frames - cushion - got, std::memory_order_relaxed);
    }
    // A mono device feeds every buffer; a narrower request takes the first channels. The
    // input comes from outside, so it is held to the rule of what is read: a corrupt
    // sample (VNSampleRule) is silence, as in a file.
    for (uint32_t c = 0; c < count; ++c) {
        if (c >= captured && captured > 1) {
            std::memset(buffers[c], 0, frames * sizeof(float));
        } else {
            std::memcpy(buffers[c], popped[captured == 1 ? 0 : c], frames * sizeof(float));
            VNSampleFormat::silenceCorrupt(buffers[c], frames);
        }
    }
    return captured;
}
