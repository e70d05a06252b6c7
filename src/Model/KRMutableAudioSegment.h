#pragma once

// The growable segment a recorder writes the live input into.
//
// Its channel files are created at full capacity (blocks reserved, mapped once), so the
// data never moves while it grows and a full disk fails the creation, not the
// recording. They go in the session's folder of takes in progress with a journal beside
// them when its recorder has a place (KRTakeJournal.h), else in the private temporary folder.
// appendSamples() runs on the render thread: a memory copy into the mappings, the
// headers' sizes updated in place (so the files are valid WAV files at every moment),
// then the new size is published with a release store; readers on other threads (the
// editors drawing a take, the model saving it) load it with acquire and find that many
// bytes in place. The render thread never allocates, locks or logs here; a refused
// append is counted and reported by close() on the main thread.

#include "KRAudioSegment.h"
#include "KRTakeJournal.h"

#include <atomic>

class KRMutableAudioSegment : public KRAudioSegment {
public:
    // initWithCapacity:format: — null (logged, error filled) when a channel file cannot
    // be created or mapped; files made so far are removed.
    // `owner` names the track in the journal; `place` is where a journaled chunk goes
    // (none: the private temporary folder, unjournaled).
    static std::shared_ptr<KRMutableAudioSegment> create(double capacitySeconds, const StreamDescription& format,
        Error* error = nullptr, KRTakeOwner owner = {}, std::shared_ptr<const KRTakePlace> place = nullptr);
    ~KRMutableAudioSegment() override;

    // Render thread. Appends the first buffer's byte size to every channel; refuses
    // (returns false, copies nothing) what does not fit.
    bool appendSamples(const AudioBufferList& samples) noexcept;

    // Render thread (or the control thread before the render thread takes the segment):
    // the journal learns where on the timeline the recording into this segment starts.
    void journalBegin(double location) noexcept;
    // A helper thread, never the render thread: writes back what was recorded since the
    // last call, at most once per `interval` seconds (a power loss then costs at most
    // that), and lets the pages written back more than kKeepWritten bytes behind the end
    // go from memory.
    void flushRecorded(double interval = 1.0);
    static constexpr uint32_t kKeepWritten = 256 * 1024;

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
    std::atomic<uint32_t> m_dataSize { 0 };
    std::atomic<uint32_t> m_refusedAppends { 0 };
    std::atomic<bool> m_closed { false };
    std::shared_ptr<VNMemoryMappedFile> m_journal;
    std::shared_ptr<const KRTakePlace> m_place; // with m_journal
    // Keeps the folder of takes in progress while the chunk's files are in it; released
    // after the destructor's close took them.
    std::shared_ptr<const KRTakeFolderHold> m_folderHold;
    // The flushing helper thread's own.
    uint32_t m_flushedSize = 0;
    double m_lastFlush = -1e9;
};
