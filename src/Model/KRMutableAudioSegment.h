#pragma once

// The growable segment a recorder writes the live input into.
//
// Its channel files are created at full capacity in the private temporary folder
// (blocks reserved, mapped once), so the data never moves while it grows and a full
// disk fails the creation, not the recording. appendSamples() runs on the render
// thread: a memory copy into the mappings, then the new size is published with a
// release store; readers on other threads (the editors drawing a take, the model
// saving it) load it with acquire and find that many bytes in place. The render thread
// never allocates, locks or logs here; a refused append is counted and reported by
// close() on the main thread.

#include "KRAudioSegment.h"

#include <atomic>

class KRMutableAudioSegment : public KRAudioSegment {
public:
    // initWithCapacity:format: — null (logged, error filled) when a channel file cannot
    // be created or mapped; files made so far are removed.
    static std::shared_ptr<KRMutableAudioSegment> create(double capacitySeconds, const StreamDescription& format,
                                                         Error* error = nullptr);
    ~KRMutableAudioSegment() override;

    // Render thread. Appends the first buffer's byte size to every channel; refuses
    // (returns false, copies nothing) what does not fit.
    bool appendSamples(const AudioBufferList& samples) noexcept;

    // Any thread. The recorded part: every byte size equals dataSize().
    AudioBufferList audioBufferList() const override;
    std::vector<KRByteRange> byteRanges() const override;
    VNTimeRange range() const override;
    uint32_t dataSize() const { return m_dataSize.load(std::memory_order_acquire); }
    // Bytes per channel the files can hold.
    uint32_t capacity() const { return m_capacity; }
    const StreamDescription& recordingFormat() const { return m_recordingFormat; }

    // Main thread, after the last append. Writes the sizes into the headers, flushes, and
    // drops the channels; deleteFiles says whether the files go with the last reference.
    void close(bool deleteFiles);

private:
    KRMutableAudioSegment() = default;

    StreamDescription m_recordingFormat;
    uint32_t m_capacity = 0;
    // Fixed at creation, read by the render thread: where each channel's samples start.
    uint8_t* m_channelData[AudioBufferList::kMaxBuffers] = {};
    uint32_t m_channelCount = 0;
    std::atomic<uint32_t> m_dataSize {0};
    std::atomic<uint32_t> m_refusedAppends {0};
    std::atomic<bool> m_closed {false};
};
