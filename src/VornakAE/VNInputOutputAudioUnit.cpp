#include "VNInputOutputAudioUnit.h"

#include "VNOutputMixSource.h"

#include "AudioSession.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "VNAudioUnitRegistry.h"
#include "VNInputAudioUnit.h"
#include "VNOutputAudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// JACK reserves ':' between client and port, so the published name uses '-'.
constexpr const char* kPublishedClientName = "Vornak-Tessaro2";
// Device channels the graph's audio is spread over at least (a stereo device).
constexpr uint32_t kMinimumOutputChannels = 2;
// How far ahead of the device a graph behind rate converters pulls the
// microphone, measured over device rates and graph rates from 22050 to 96000 Hz
// and cycles from 64 to 6000 frames: the converters prime on about 2048 frames
// and take up to two blocks (of at least 256 frames) more in one cycle than the
// cycle brought, all in device frames. The microphone starts that far behind.
constexpr double kConverterLeadFrames = 2048;
constexpr uint64_t kConverterLeadBlocks = 2;
constexpr uint64_t kConverterSmallestBlock = 256;

} // namespace

const std::shared_ptr<VNInputOutputAudioUnit>& VNInputOutputAudioUnit::sharedInstance()
{
    static const auto* instance = new std::shared_ptr<VNInputOutputAudioUnit>(
        std::make_shared<VNInputOutputAudioUnit>());
    return *instance;
}

void VNInputOutputAudioUnit::registerUnitClasses()
{
    VNAudioUnitRegistry::shared().registerClass<VNOutputAudioUnit>("VNOutputAudioUnit");
    VNAudioUnitRegistry::shared().registerClass<VNInputAudioUnit>("VNInputAudioUnit");
}

uint32_t VNInputOutputAudioUnit::subtypeFor(bool hasProvider, bool hasClient, bool AGCEnabled,
                                            bool bypassesVoiceProcessing)
{
    if (!hasProvider || !hasClient)
        return kVNRemoteIOSubtype;
    if (AGCEnabled)
        return kVNVoiceProcessingIOSubtype;
    return bypassesVoiceProcessing ? kVNRemoteIOSubtype : kVNVoiceProcessingIOSubtype;
}

VNInputOutputAudioUnit::VNInputOutputAudioUnit() = default;

VNInputOutputAudioUnit::~VNInputOutputAudioUnit() { m_device.close(); }

bool VNInputOutputAudioUnit::attach(const std::shared_ptr<VNAudioUnit>& unit)
{
    if (!unit)
        return false;
    if (_provider && _provider != unit)
        return false;
    _provider = unit;
    return true;
}

void VNInputOutputAudioUnit::detach(VNAudioUnit* unit)
{
    if (unit && unit == _provider.get()) {
        _provider.reset();
        m_providerConverts = false;
    }
}

std::shared_ptr<VNAudioUnit> VNInputOutputAudioUnit::handleAttach(VNAudioUnit* attacher)
{
    if (_client && _client != attacher)
        return nullptr;
    _client = attacher;
    return shared_from_this();
}

void VNInputOutputAudioUnit::handleDetach(VNAudioUnit* detacher)
{
    if (detacher == _client) {
        _client = nullptr;
        m_clientConverts = false;
    }
}

bool VNInputOutputAudioUnit::initialize()
{
    if (m_initialized)
        return true;
    m_subtype = subtypeFor(bool(_provider), _client != nullptr, m_AGCEnabled, m_bypassesVoiceProcessing);
    // Nothing drives a device without audio to play: the microphone side alone
    // waits until the output side initialises this unit.
    if (!_provider)
        return true;

    m_providerFormat = *_provider->outputStreamFormat();
    m_providerKind = VNSampleFormat::kindOf(m_providerFormat);
    if (m_providerKind == VNSampleKind::Unsupported || m_providerFormat.channelsPerFrame > AudioBufferList::kMaxBuffers)
        logLine("Error kAudioUnitProperty_StreamFormat on output Audio Unit. %s",
                describe({ "NSOSStatusErrorDomain", kVNAudioUnitErr_FormatNotSupported, "unsupported stream format" })
                    .c_str());
    m_providerDirect = m_providerKind == VNSampleKind::Float32 && m_providerFormat.isNonInterleaved();

    m_clientFormat = m_outputStreamFormat;
    m_clientKind = VNSampleFormat::kindOf(m_clientFormat);
    if (_client && (m_clientKind == VNSampleKind::Unsupported || m_clientFormat.channelsPerFrame > AudioBufferList::kMaxBuffers))
        logLine("Error kAudioUnitProperty_StreamFormat on Input Audio Unit. %s",
                describe({ "NSOSStatusErrorDomain", kVNAudioUnitErr_FormatNotSupported, "unsupported stream format" })
                    .c_str());

    AudioSession& session = AudioSession::shared();
    AudioDeviceRequest request;
    request.sampleRate = m_providerFormat.sampleRate;
    request.bufferFrames = uint32_t(std::max(1.0, std::round(session.preferredIOBufferDuration() * request.sampleRate)));
    request.outputChannels = std::max(kMinimumOutputChannels, std::min(m_providerFormat.channelsPerFrame,
                                                                       AudioBufferList::kMaxBuffers));
    request.inputChannels = _client ? std::clamp(m_clientFormat.channelsPerFrame, 1u, AudioBufferList::kMaxBuffers) : 0;
    Error error;
    if (!m_device.open(session.deviceOptions(), request, &VNInputOutputAudioUnit::deviceCycle, this, &error)) {
        logLine("Error creating Output Unit. %s", describe(error).c_str());
        return false;
    }
    m_inputError = {};
    if (request.inputChannels > 0 && m_device.inputChannels() == 0) {
        m_inputError = Error { "AudioDevice", 7, "The microphone could not be opened (" + m_device.inputFailure() + ")" };
        logLine("Input/output Audio Unit opened without input. %s", describe(m_inputError).c_str());
    }
    if (m_device.sampleRate() != request.sampleRate) {
        // Playing the graph at another rate would change its pitch: refuse, and let
        // the next graph be built for the rate the device runs at.
        logLine("Error initializing input/output Audio Unit. %s",
                describe({ "NSOSStatusErrorDomain", kVNAudioUnitErr_FormatNotSupported,
                           "the device runs at " + std::to_string(m_device.sampleRate()) + " Hz, the graph at " +
                               std::to_string(request.sampleRate) + " Hz" })
                    .c_str());
        m_device.close();
        return false;
    }
    m_sampleRate = m_device.sampleRate();

    // Render memory, all of it now: the device thread allocates nothing.
    const uint32_t providerChannels = std::min(m_providerFormat.channelsPerFrame, AudioBufferList::kMaxBuffers);
    const size_t slice = size_t(kVNMaximumFramesPerSlice);
    bool allocated = true;
    if (m_providerKind != VNSampleKind::Unsupported) {
        const uint32_t buffers = VNSampleFormat::bufferCount(m_providerFormat);
        allocated = m_providerScratch.allocate(std::max(buffers, providerChannels),
                                               slice * std::max(m_providerFormat.bytesPerFrame, 4u));
    }
    const uint32_t inputChannels = m_device.inputChannels();
    m_inputRing.allocate(inputChannels, std::max<size_t>(8 * size_t(m_device.bufferFrames()), 8 * slice));
    allocated = allocated && (inputChannels == 0 || m_inputFloat.allocate(inputChannels, slice * sizeof(float)));
    // Also without a client yet: one may attach while the device stays open, and
    // its pulls must find the memory they are handed.
    if (m_clientKind != VNSampleKind::Unsupported &&
        (_client || VNSampleFormat::bufferCount(m_clientFormat) <= AudioBufferList::kMaxBuffers))
        allocated = allocated && m_inputOwned.allocate(VNSampleFormat::bufferCount(m_clientFormat),
                                                       slice * m_clientFormat.bytesPerFrame);
    if (!allocated) {
        logLine("Error initializing input/output Audio Unit. %s",
                describe({ "NSOSStatusErrorDomain", -108, "out of memory" }).c_str());
        m_device.close();
        return false;
    }
    m_inputCushion.store(0);
    if (_client && (m_clientConverts || m_providerConverts)) {
        const VNAudioUnit* graphSide = m_clientConverts ? _client : _provider->provider().get();
        const double graphRate = graphSide ? graphSide->outputStreamFormat()->sampleRate : m_sampleRate;
        const double ratio = graphRate > 0 ? std::max(1.0, m_sampleRate / graphRate) : 1.0;
        const uint64_t block = std::max<uint64_t>(m_device.bufferFrames(), kConverterSmallestBlock);
        m_inputCushion.store(
            uint64_t(std::ceil(ratio * (kConverterLeadFrames + double(kConverterLeadBlocks * block)))));
    }

    m_voice.release();
    if (m_subtype == kVNVoiceProcessingIOSubtype && inputChannels > 0) {
        VNVoiceProcessor::Settings voice;
        voice.gainControl = m_AGCEnabled;
        voice.echoCancellation = voice.noiseSuppression = !m_bypassesVoiceProcessing;
        const double roundTrip = m_device.latencyFrames() > 0 ? double(m_device.latencyFrames()) / m_sampleRate
                                                              : 2.0 * m_device.bufferFrames() / m_sampleRate;
        Error voiceError;
        if (!m_voice.prepare(voice, m_sampleRate, inputChannels, m_device.bufferFrames(), roundTrip, &voiceError))
            logLine("The microphone is recorded without voice processing. %s", describe(voiceError).c_str());
    }

    const uint64_t generation = ++m_generation;
    m_device.setLossHandler([this, generation](const Error& lost) {
        MainRunLoop::main().dispatchAsync([this, generation, lost] { deviceWasLost(generation, lost); });
    });
    m_outputVolume.store(1.0f);
    m_initialized = true;
    session.deviceDidOpen(m_device.sampleRate(), m_device.bufferFrames());
    if (m_device.backend() != AudioBackend::Null && m_published.isOpen() &&
        m_device.sampleRate() != m_published.sampleRate())
        logLine("The published output stays silent: the device runs at %g Hz, JACK at %g Hz", m_device.sampleRate(),
                m_published.sampleRate());
    logLine("Audio device: %s \"%s\", %g Hz, %u frames, %u in, %u out", audioBackendName(m_device.backend()),
            m_device.deviceName().c_str(), m_device.sampleRate(), m_device.bufferFrames(), m_device.inputChannels(),
            m_device.outputChannels());
    return true;
}

void VNInputOutputAudioUnit::uninitialize()
{
    if (m_initialized) {
        m_device.close();
        m_initialized = false;
        m_inputCushion.store(0);
        AudioSession::shared().deviceDidClose();
    }
    m_voice.release();
    m_providerScratch.release();
    m_inputFloat.release();
    m_inputOwned.release();
}

bool VNInputOutputAudioUnit::start()
{
    if (!_provider || m_deferStart)
        return true;
    return startDevice();
}

bool VNInputOutputAudioUnit::startDevice()
{
    if (!m_initialized)
        return false;
    if (m_device.isRunning())
        return true;
    // The device is stopped: the render thread's state may be reset from here.
    m_inputRing.reset();
    m_pushedFrames = 0;
    m_poppedFrames = 0;
    m_inputLead.store(0);
    m_pendingSilence = m_inputCushion.load();
    m_inputUnderruns.store(0);
    m_inputOverflows.store(0);
    m_voice.start();
    Error error;
    if (!m_device.start(&error)) {
        m_voice.stop();
        logLine("Error starting input/output Audio Unit. %s", describe(error).c_str());
        return false;
    }
    return true;
}

void VNInputOutputAudioUnit::stop()
{
    if (_provider) {
        m_device.stop();
        m_voice.stop();
    }
}

bool VNInputOutputAudioUnit::publish()
{
    Error error;
    if (m_published.open(kPublishedClientName, &error))
        return true;
    logLine("Can't publish the output as \"%s\": %s", kPublishedClientName, error.description.c_str());
    return false;
}

void VNInputOutputAudioUnit::unpublish() { m_published.close(); }

double VNInputOutputAudioUnit::converterDelay() const
{
    return m_initialized && m_sampleRate > 0 ? double(inputCushionFrames()) / m_sampleRate : 0.0;
}

double VNInputOutputAudioUnit::voiceProcessingDelay() const
{
    return m_initialized && m_sampleRate > 0 ? double(m_voice.latencyFrames()) / m_sampleRate : 0.0;
}

double VNInputOutputAudioUnit::deviceLatency() const
{
    return m_initialized && m_sampleRate > 0 ? double(std::max<long>(m_device.latencyFrames(), 0)) / m_sampleRate : 0.0;
}

float VNInputOutputAudioUnit::outputVolume() const
{
    return m_initialized ? m_outputVolume.load(std::memory_order_relaxed) : 0.0f;
}

void VNInputOutputAudioUnit::setOutputVolume(float volume)
{
    if (m_initialized && std::isfinite(volume))
        m_outputVolume.store(std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
}

void VNInputOutputAudioUnit::deviceWasLost(uint64_t generation, const Error& error)
{
    if (generation != m_generation || !m_initialized)
        return;
    Value::Dictionary info;
    info["Reason"] = Value(error.description);
    NotificationCenter::defaultCenter().post(kVNInputOutputAudioUnitDeviceLostNotification, this,
                                             Value(std::move(info)));
}

void VNInputOutputAudioUnit::deviceCycle(void* context, const AudioDeviceCycle& cycle)
{
    VNInputOutputAudioUnit& self = *static_cast<VNInputOutputAudioUnit*>(context);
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
                self.m_inputRing.write(self.m_voice.processCapture(slice, cycle.inputChannels, frames), frames);
                offset += frames;
            }
        } else {
            self.m_inputRing.write(cycle.input, cycle.frames);
        }
        self.m_pushedFrames += cycle.frames;
    }
    self.renderOutput(cycle);
    VNMixOutputSource(cycle.output, cycle.outputChannels, cycle.frames, self.m_sampleRate);
    self.m_voice.addPlayed(cycle.output, cycle.outputChannels, cycle.frames);
    self.m_published.push(cycle.output, cycle.outputChannels, cycle.frames, self.m_sampleRate);
}

void VNInputOutputAudioUnit::renderOutput(const AudioDeviceCycle& cycle) noexcept
{
    const uint32_t deviceChannels = cycle.outputChannels;
    const uint32_t graphChannels = std::min(m_providerFormat.channelsPerFrame, AudioBufferList::kMaxBuffers);
    const bool usable = _provider && m_providerKind != VNSampleKind::Unsupported && graphChannels > 0;
    const float gain = m_outputMuted.load(std::memory_order_relaxed) ? 0.0f
                                                                     : m_outputVolume.load(std::memory_order_relaxed);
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
            if (m_providerDirect) {
                list.numberBuffers = graphChannels;
                for (uint32_t c = 0; c < graphChannels; ++c) {
                    list.buffers[c].numberChannels = 1;
                    list.buffers[c].dataByteSize = frames * sizeof(float);
                    list.buffers[c].data = c < deviceChannels ? cycle.output[c] + offset : m_providerScratch.buffer(c);
                }
            } else {
                list = m_providerScratch.list(size_t(frames) * m_providerFormat.bytesPerFrame);
                list.numberBuffers = VNSampleFormat::bufferCount(m_providerFormat);
            }
            uint32_t flags = 0;
            const VNStatus status = VNAudioUnit::pull(*_provider, &list, frames, &timestamp, &flags);
            silent = status != 0 || (flags & kAudioUnitRenderAction_OutputIsSilence);
        }
        for (uint32_t c = 0; c < deviceChannels; ++c) {
            float* out = cycle.output[c] + offset;
            if (silent || c >= graphChannels) {
                std::memset(out, 0, frames * sizeof(float));
                continue;
            }
            if (m_providerDirect) {
                const AudioBuffer& buffer = list.buffers[c];
                if (!buffer.data || buffer.dataByteSize < frames * sizeof(float))
                    std::memset(out, 0, frames * sizeof(float));
                else if (buffer.data != out)
                    std::memcpy(out, buffer.data, frames * sizeof(float));
            } else {
                const bool interleaved = !m_providerFormat.isNonInterleaved();
                const AudioBuffer& buffer = list.buffers[interleaved ? 0 : c];
                const uint32_t bytes = VNSampleFormat::bytesPerSample(m_providerKind);
                const uint32_t stride = VNSampleFormat::sampleStride(m_providerFormat);
                if (!buffer.data || buffer.dataByteSize < size_t(frames) * bytes * stride)
                    std::memset(out, 0, frames * sizeof(float));
                else
                    VNSampleFormat::toFloat(m_providerKind,
                                            static_cast<const uint8_t*>(buffer.data) + (interleaved ? c * bytes : 0),
                                            stride, out, frames);
            }
            if (gain != 1.0f)
                for (uint32_t i = 0; i < frames; ++i)
                    out[i] *= gain;
        }
        offset += frames;
    }
}

VNStatus VNInputOutputAudioUnit::render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*,
                                        uint32_t* flags) noexcept
{
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    if (!m_initialized || m_clientKind == VNSampleKind::Unsupported) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return m_initialized ? 0 : kVNAudioUnitErr_Uninitialized;
    }
    const uint32_t captured = m_inputRing.channels();
    float* popped[AudioBufferList::kMaxBuffers];
    for (uint32_t c = 0; c < captured; ++c)
        popped[c] = m_inputFloat.floats(c);
    if (captured > 0) {
        m_poppedFrames += frames;
        const int64_t lead = int64_t(m_poppedFrames) - int64_t(m_pushedFrames);
        if (lead > m_inputLead.load(std::memory_order_relaxed))
            m_inputLead.store(lead, std::memory_order_relaxed);
        const uint64_t silence = std::min(m_pendingSilence, frames);
        m_pendingSilence -= silence;
        for (uint32_t c = 0; c < captured; ++c)
            std::memset(popped[c], 0, silence * sizeof(float));
        float* after[AudioBufferList::kMaxBuffers];
        for (uint32_t c = 0; c < captured; ++c)
            after[c] = popped[c] + silence;
        const size_t got = m_inputRing.read(after, frames - silence);
        if (got < frames - silence) {
            for (uint32_t c = 0; c < captured; ++c)
                std::memset(after[c] + got, 0, (frames - silence - got) * sizeof(float));
            m_inputUnderruns.fetch_add(frames - silence - got, std::memory_order_relaxed);
        }
    }

    // Into the client's format: a mono device feeds every channel; a narrower
    // request takes the first channels.
    const uint32_t channels = m_clientFormat.channelsPerFrame;
    const bool interleaved = !m_clientFormat.isNonInterleaved();
    const uint32_t bytes = VNSampleFormat::bytesPerSample(m_clientKind);
    const uint32_t stride = VNSampleFormat::sampleStride(m_clientFormat);
    const uint32_t buffers = VNSampleFormat::bufferCount(m_clientFormat);
    if (ioData->numberBuffers < buffers)
        return kVNAudioUnitErr_FormatNotSupported;
    const size_t bufferBytes = size_t(frames) * bytes * stride;
    for (uint32_t b = 0; b < buffers; ++b) {
        AudioBuffer& buffer = ioData->buffers[b];
        if (!buffer.data || buffer.dataByteSize < bufferBytes)
            buffer.data = m_inputOwned.buffer(b);
        buffer.dataByteSize = uint32_t(bufferBytes);
    }
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& buffer = ioData->buffers[interleaved ? 0 : c];
        void* destination = static_cast<uint8_t*>(buffer.data) + (interleaved ? c * bytes : 0);
        if (captured == 0) {
            for (uint64_t i = 0; i < frames; ++i)
                std::memset(static_cast<uint8_t*>(destination) + i * bytes * stride, 0, bytes);
            continue;
        }
        const float* source = popped[captured == 1 ? 0 : std::min(c, captured - 1)];
        if (c >= captured && captured > 1) {
            for (uint64_t i = 0; i < frames; ++i)
                std::memset(static_cast<uint8_t*>(destination) + i * bytes * stride, 0, bytes);
            continue;
        }
        VNSampleFormat::fromFloat(m_clientKind, source, destination, stride, frames);
    }
    // A device opened without input (none would open) gives silence, said so too.
    if (captured == 0)
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    else
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    return 0;
}
