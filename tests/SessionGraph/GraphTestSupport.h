#pragma once

// Fixtures for the session-graph tests: tracks with segments whose samples are known
// (written into mapped segment files as the recorder and the import write them), a
// client unit that records the messages a track unit sends, and pulls under the
// real-time guard.

#include "../Model/SegmentFixtures.h"
#include "../VornakAE/EngineTestSupport.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRSegmentPrefetcher.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "TestUnitPlugin.h"
#include "VNMemoryMappedFile.h"
#include "VNNoteContainer.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace GraphTest {

using SegmentFixtures::sessionFormat;

// Polls `condition` until it holds, up to 30 s: what a helper thread does, a test waits for.
template <typename Condition> bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns once a whole pass of the read-ahead helper ran after the call: every request made
// before it is served, and every registered client (a read cache) looked at. A pass that
// began after the call took every queue's requests, and the pass after it began only once
// that one was through. False when two passes did not come within 30 s.
inline bool prefetcherCaughtUp()
{
    const uint64_t from = KRSegmentPrefetcher::wakeUps();
    return eventually([&] {
        KRSegmentPrefetcher::wake();
        return KRSegmentPrefetcher::wakeUps() >= from + 2;
    });
}

// One mapped segment file holding `bytes` as its samples.
inline std::shared_ptr<VNMemoryMappedFile> segmentFile(
    const StreamDescription& format, const std::vector<uint8_t>& bytes)
{
    auto file = VNMemoryMappedFile::create(kKRWaveHeaderSize + bytes.size() + 1);
    EXPECT_TRUE(file);
    StreamDescription mono = format;
    mono.channelsPerFrame = 1;
    KRInitWaveHeader(file->mutableBytes(), &mono);
    if (!bytes.empty())
        std::memcpy(file->mutableBytes() + kKRWaveHeaderSize, bytes.data(), bytes.size());
    return file;
}

// The same file mapped again read-only, as a finished take's or an import's is: a
// player on a device's real-time thread reads those through its read cache.
inline std::shared_ptr<VNMemoryMappedFile> readOnly(std::shared_ptr<VNMemoryMappedFile> written)
{
    written->flush();
    written->setOwner(false);
    const auto path = written->URL();
    written.reset(); // lets go of its exclusive lock
    auto file = VNMemoryMappedFile::map(path, true);
    EXPECT_TRUE(file);
    if (file)
        file->setOwner(true);
    return file;
}

enum class Mapping { Writable, ReadOnly };

// A segment over one file per channel, placed at {location, duration} (duration 0:
// the audio's length).
inline std::shared_ptr<KRAudioSegment> audioSegment(const StreamDescription& format,
    const std::vector<std::vector<uint8_t>>& channels, double location, double duration = 0,
    Mapping mapping = Mapping::Writable)
{
    auto segment = std::make_shared<KRAudioSegment>();
    for (const auto& bytes : channels) {
        auto file = segmentFile(format, bytes);
        if (mapping == Mapping::ReadOnly)
            file = readOnly(std::move(file));
        EXPECT_TRUE(segment->addChannelMapFile(file, { kKRWaveHeaderSize, bytes.size() }));
    }
    const double frames = channels.empty() ? 0 : double(channels[0].size() / format.bytesPerFrame);
    segment->setRange({ location, duration > 0 ? duration : frames / format.sampleRate });
    return segment;
}

template <typename T> std::vector<uint8_t> bytesOf(const std::vector<T>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * sizeof(T));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// 16-bit staircase: sample i is i + offset (wrapping).
inline std::vector<uint8_t> stairs16(size_t frames, int offset = 0)
{
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = int16_t(uint16_t(i + size_t(offset)));
    return bytesOf(samples);
}

inline std::vector<uint8_t> constantFloat(size_t frames, float value)
{
    return bytesOf(std::vector<float>(frames, value));
}

// What a pulled 16-bit buffer holds (wherever the unit pointed it).
inline std::vector<int16_t> samples16(const AudioBuffer& buffer, size_t frames)
{
    std::vector<int16_t> out(frames);
    std::memcpy(out.data(), buffer.data, frames * 2);
    return out;
}

// Puts an entry in the model's effect registry, where the factory also finds inputs,
// whose units `make` makes; the plug-in answered reaches the units graphs made of it.
inline std::shared_ptr<TestUnitPlugin> registerUnit(KRModel& model, const std::string& name, TestUnitPlugin::Make make)
{
    auto plugin = std::make_shared<TestUnitPlugin>(std::move(make), name);
    EXPECT_TRUE(model.addEffect(testUnitInfo(name, plugin), name));
    return plugin;
}

// A mono track armed on `input`, routed to the main output, added to the session.
inline std::shared_ptr<KRSoundTrack> armedTrack(
    KRSoundSession& session, const StreamDescription& format, const std::string& input)
{
    auto track = KRSoundTrack::create(&format, KRTrackTypeMono);
    track->setName("armed");
    track->setOutput("output");
    track->setInput(input);
    track->setRecordable(true);
    session.addTrack(track);
    return track;
}

// A stereo music track on the instrument `input`, routed to the main output, playing
// notes 36 and 40 on the first two beats of a one-second segment; added to the session.
inline std::shared_ptr<KRSoundTrack> twoNoteMusicTrack(KRSoundSession& session, const std::string& input, double rate)
{
    const StreamDescription stereo = sessionFormat(32, 2, rate);
    auto music = KRSoundTrack::create(&stereo, KRTrackTypeMusic);
    music->setInput(input);
    music->setOutput("output");
    session.addTrack(music);
    auto segment = std::make_shared<KRMusicSegment>();
    segment->setRange({ 0, 1.0 });
    segment->notes()->insertNote(VNNoteInfo { 0, 0, kVNTicksPerBeat / 2, 36, 127 }, VNDuplicates::Allowed);
    segment->notes()->insertNote(VNNoteInfo { 1, 0, kVNTicksPerBeat / 2, 40, 100 }, VNDuplicates::Allowed);
    music->addSegment(segment);
    return music;
}

// The client of a track unit: pulls it and records the messages it sends.
class MessageRecorder : public VNAudioUnit {
public:
    struct Message {
        uint32_t id;
        float gain;
        uint8_t midi[3];
        uint32_t offset; // MIDI: frames into the cycle
    };
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* ts, uint32_t* flags) noexcept override
    {
        return m_provider ? pull(*m_provider, io, frames, ts, flags) : 0;
    }
    VNStatus processMessage(uint32_t id, void* argument, VNAudioUnit*, VNAudioUnit*) override
    {
        RealtimeGuard::Suspension bookkeeping;
        Message message { id, 0, { 0, 0, 0 }, 0 };
        if (id == KRAudioUnitMessageGain) {
            message.gain = *static_cast<float*>(argument);
        } else if (id == KRAudioUnitMessageMIDI) {
            const auto& event = *static_cast<const VNMIDIEvent*>(argument);
            std::memcpy(message.midi, event.bytes, 3);
            message.offset = event.offset;
        }
        messages.push_back(message);
        return 0;
    }
    std::vector<Message> messages;
};

} // namespace GraphTest

#include "AudioDevice.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace GraphTest {

// Plays a graph on the null device, free-running, and keeps what it played: the
// device's callback pulls the root under a real-time guard every cycle.
class NullDevicePlayer {
public:
    NullDevicePlayer(VNAudioUnit& root, double rate, uint32_t bufferFrames, size_t keepFrames)
        : m_root(root)
        , m_kept(2, std::vector<float>(keepFrames, 0.0f))
    {
        AudioDeviceOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        AudioDeviceRequest request;
        request.sampleRate = rate;
        request.bufferFrames = bufferFrames;
        request.outputChannels = 2;
        Error error;
        EXPECT_TRUE(m_device.open(options, request, &NullDevicePlayer::cycle, this, &error)) << error.description;
    }
    ~NullDevicePlayer() { m_device.close(); }

    bool start()
    {
        Error error;
        return m_device.start(&error);
    }
    void stop() { m_device.stop(); }
    // Waits until `frames` frames were kept, or 60 s of real time passed.
    bool waitForFrames(size_t frames) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_framesKept.load() < frames)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    uint32_t grantedBufferFrames() const { return m_device.bufferFrames(); }
    // Device thread, before each cycle and outside the guard: a test may wait here for
    // a helper thread, as a real device's pacing would give it time.
    std::function<void()> beforeCycle;
    const std::vector<float>& channel(uint32_t c) const { return m_kept[c]; }
    uint64_t cycles() const { return m_cycles.load(); }
    uint64_t violations() const { return m_violations.load(); }
    uint64_t failures() const { return m_failures.load(); }

private:
    static void cycle(void* context, const AudioDeviceCycle& cycle)
    {
        auto& self = *static_cast<NullDevicePlayer*>(context);
        if (self.beforeCycle)
            self.beforeCycle();
        AudioBufferList list;
        list.numberBuffers = cycle.outputChannels;
        for (uint32_t c = 0; c < cycle.outputChannels; ++c)
            list.buffers[c] = { 1, uint32_t(cycle.frames * sizeof(float)), cycle.output[c] };
        uint32_t flags = 0;
        AudioTimeStamp timestamp;
        VNStatus status;
        {
            RealtimeGuard guard;
            status = VNAudioUnit::pull(self.m_root, &list, cycle.frames, &timestamp, &flags);
            self.m_violations.fetch_add(guard.violations());
        }
        if (status != 0)
            self.m_failures.fetch_add(1);
        const size_t kept = self.m_framesKept.load(std::memory_order_relaxed);
        for (uint32_t c = 0; c < cycle.outputChannels; ++c) {
            const bool silent = status != 0 || (flags & kAudioUnitRenderAction_OutputIsSilence);
            const float* data = static_cast<const float*>(list.buffers[c].data);
            for (uint32_t i = 0; i < cycle.frames; ++i) {
                const float value = silent ? 0.0f : data[i];
                cycle.output[c][i] = value;
                if (c < 2 && kept + i < self.m_kept[c].size())
                    self.m_kept[c][kept + i] = value;
            }
        }
        self.m_framesKept.store(std::min(kept + cycle.frames, self.m_kept[0].size()));
        self.m_cycles.fetch_add(1);
    }

    VNAudioUnit& m_root;
    AudioDevice m_device;
    std::vector<std::vector<float>> m_kept;
    std::atomic<size_t> m_framesKept { 0 };
    std::atomic<uint64_t> m_cycles { 0 };
    std::atomic<uint64_t> m_violations { 0 };
    std::atomic<uint64_t> m_failures { 0 };
};

} // namespace GraphTest
