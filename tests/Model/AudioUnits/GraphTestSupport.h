#pragma once

// Fixtures for the session-graph tests: tracks with segments whose samples are known
// (written into mapped segment files as the recorder and the import write them), a
// client unit that records the messages a track unit sends, and pulls under the
// real-time guard.

#include "../../VornakAE/EngineTestSupport.h"
#include "../SegmentFixtures.h"
#include "KRAudioSegment.h"
#include "KRMusicSegment.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "VNMemoryMappedFile.h"

#include <cstring>
#include <memory>
#include <vector>

namespace GraphTest {

using SegmentFixtures::sessionFormat;

// One mapped segment file holding `bytes` as its samples.
inline std::shared_ptr<VNMemoryMappedFile> segmentFile(const StreamDescription& format, const std::vector<uint8_t>& bytes)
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

// A segment over one file per channel, placed at {location, duration} (duration 0:
// the audio's length).
inline std::shared_ptr<KRAudioSegment> audioSegment(const StreamDescription& format,
    const std::vector<std::vector<uint8_t>>& channels, double location, double duration = 0)
{
    auto segment = std::make_shared<KRAudioSegment>();
    for (const auto& bytes : channels)
        EXPECT_TRUE(segment->addChannelMapFile(segmentFile(format, bytes), { kKRWaveHeaderSize, bytes.size() }));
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

// The client of a track unit: pulls it and records the messages it sends.
class MessageRecorder : public VNAudioUnit {
public:
    struct Message {
        uint32_t id;
        float gain;
        uint8_t midi[3];
    };
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp* ts, uint32_t* flags) noexcept override
    {
        return m_provider ? pull(*m_provider, io, frames, ts, flags) : 0;
    }
    VNStatus processMessage(uint32_t id, void* argument, VNAudioUnit*, VNAudioUnit*) override
    {
        RealtimeGuard::Suspension bookkeeping;
        Message message { id, 0, { 0, 0, 0 } };
        if (id == KRAudioUnitMessageGain)
            message.gain = *static_cast<float*>(argument);
        else if (id == KRAudioUnitMessageMIDI)
            std::memcpy(message.midi, argument, 3);
        messages.push_back(message);
        return 0;
    }
    std::vector<Message> messages;
};

} // namespace GraphTest
