#pragma once

// A source for the recorder tests: 16-bit samples on a saw of prime period, so a frame
// lost or repeated anywhere in a take shows as a break in the run.

#include "KRMutableAudioSegment.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "VNAudioUnit.h"

#include <cstring>
#include <memory>
#include <vector>

namespace RecorderTest {

constexpr int64_t kSawPeriod = 65521;

inline int16_t sawSample(uint64_t frame) { return int16_t(int64_t(frame % kSawPeriod) - 32760); }

// Channel 1 carries the negated saw, so a swapped channel shows too.
inline int16_t sawSample(uint64_t frame, uint32_t channel)
{
    const int16_t value = sawSample(frame);
    return channel == 0 ? value : int16_t(-value);
}

inline std::shared_ptr<KRSoundTrack> track16(uint32_t rate, uint32_t channels)
{
    const StreamDescription format = KRTrackFactory::streamFormatForSampleRate(rate, 16, channels);
    return KRSoundTrack::create(&format, channels == 1 ? KRTrackTypeMono : KRTrackTypeStereo);
}

// Plays the saw in 16-bit, one buffer per channel, from frame 0 on.
class SawSource : public VNAudioUnit {
public:
    explicit SawSource(const StreamDescription& format) { setOutputStreamFormat(&format); }
    VNStatus render(AudioBufferList* io, uint64_t frames, const AudioTimeStamp*, uint32_t*) noexcept override
    {
        for (uint32_t c = 0; c < io->numberBuffers; ++c) {
            auto* out = static_cast<int16_t*>(io->buffers[c].data);
            for (uint64_t i = 0; i < frames; ++i)
                out[i] = sawSample(position + i, c);
        }
        position += frames;
        return 0;
    }
    uint64_t position = 0;
};

// The 16-bit samples a recorded segment holds on one channel.
inline std::vector<int16_t> samplesOf(const KRMutableAudioSegment& segment, uint32_t channel)
{
    const AudioBufferList list = segment.audioBufferList();
    std::vector<int16_t> samples(list.buffers[channel].dataByteSize / 2);
    std::memcpy(samples.data(), list.buffers[channel].data, samples.size() * 2);
    return samples;
}

// Checks that the segments hold one unbroken run of the saw (from whatever frame the
// first recorded sample is) and answers its length in frames, or -1 at the first break.
inline int64_t sawRunLength(const std::vector<std::shared_ptr<KRMutableAudioSegment>>& segments, uint32_t channels,
    std::string* where = nullptr)
{
    int64_t start = -1;
    int64_t count = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
        for (uint32_t c = 0; c < channels; ++c) {
            const std::vector<int16_t> samples = samplesOf(*segments[s], c);
            if (start < 0 && !samples.empty())
                start = (int64_t(c == 0 ? samples[0] : -samples[0]) + 32760) % kSawPeriod;
            for (size_t i = 0; i < samples.size(); ++i)
                if (samples[i] != sawSample(uint64_t(start + count + int64_t(i)), c)) {
                    if (where)
                        *where = "segment " + std::to_string(s) + " channel " + std::to_string(c) + " frame "
                            + std::to_string(i);
                    return -1;
                }
        }
        count += int64_t(segments[s]->dataSize() / 2);
    }
    return count;
}

} // namespace RecorderTest
