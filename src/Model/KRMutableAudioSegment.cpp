#include "KRMutableAudioSegment.h"

#include "Log.h"
#include "VNTemporaryFileURL.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

std::shared_ptr<KRMutableAudioSegment> KRMutableAudioSegment::create(double capacitySeconds,
    const StreamDescription& format, Error* error, KRTakeOwner owner, std::shared_ptr<const KRTakePlace> place)
{
    const double dataBytes = std::trunc(format.sampleRate * capacitySeconds * double(format.bytesPerFrame));
    if (format.channelsPerFrame == 0 || format.channelsPerFrame > AudioBufferList::kMaxBuffers || !(dataBytes > 0)
        || dataBytes > double(UINT32_MAX - kKRWaveHeaderSize)) {
        logLine("Can't create a recording segment of %g s for %u channels", capacitySeconds, format.channelsPerFrame);
        fail(error, Error::posix(EINVAL, "The recording format or capacity is not usable"));
        return nullptr;
    }
    std::shared_ptr<KRMutableAudioSegment> segment(new KRMutableAudioSegment);
    segment->m_recordingFormat = format;
    segment->m_format = format;
    segment->m_capacity = uint32_t(dataBytes);

    // Without its folder of takes in progress, the chunk is recorded unjournaled.
    std::shared_ptr<const KRTakeFolderHold> hold = place ? place->holdFolder() : nullptr;
    if (!hold)
        place.reset();
    const std::filesystem::path folder = place ? place->folder() : std::filesystem::path();
    const std::filesystem::path base = folder.empty() ? VNTemporaryFileURL() : VNTemporaryFileURL(folder);
    if (base.empty()) {
        fail(error, Error::posix(EACCES, "No temporary file name could be made"));
        return nullptr;
    }
    if (!folder.empty()) {
        // The journal first: a chunk without one could never be recovered.
        std::filesystem::path url = base;
        url += KRTakeJournal::kJournalExtension;
        segment->m_journal = VNMemoryMappedFile::create(KRTakeJournalRecord::kFileSize, url, error);
        if (!segment->m_journal)
            return nullptr;
        segment->m_place = place;
        segment->m_folderHold = std::move(hold);
        KRTakeJournalRecord record;
        std::memcpy(record.magic, KRTakeJournalRecord::kMagic, sizeof record.magic);
        record.channels = format.channelsPerFrame;
        record.sampleRate = format.sampleRate;
        record.formatFlags = format.formatFlags;
        record.bitsPerChannel = format.bitsPerChannel;
        record.bytesPerSample = format.bytesPerFrame;
        record.trackType = owner.trackType;
        owner.trackName.copy(record.trackName, sizeof record.trackName - 1);
        std::memcpy(segment->m_journal->mutableBytes(), &record, sizeof record);
    }
    uint8_t header[kKRWaveHeaderSize];
    KRInitWaveHeader(header, &format);
    for (uint32_t channel = 0; channel < format.channelsPerFrame; ++channel) {
        std::filesystem::path url = base;
        url += "." + std::to_string(channel) + ".wav";
        auto file = VNMemoryMappedFile::create(uint64_t(segment->m_capacity) + kKRWaveHeaderSize, url, error);
        if (!file)
            return nullptr; // the files made so far are owned, so they go with the segment
        std::memcpy(file->mutableBytes(), header, kKRWaveHeaderSize);
        segment->m_channelData[channel] = file->mutableBytes() + kKRWaveHeaderSize;
        segment->addChannelMapFile(std::move(file), { kKRWaveHeaderSize, 0 });
    }
    segment->m_channelCount = format.channelsPerFrame;
    return segment;
}

KRMutableAudioSegment::~KRMutableAudioSegment() { close(true); }

bool KRMutableAudioSegment::appendSamples(const AudioBufferList& samples) noexcept
{
    if (m_closed.load(std::memory_order_acquire) || samples.numberBuffers == 0)
        return false;
    const uint32_t size = m_dataSize.load(std::memory_order_relaxed); // only this thread writes it
    const uint32_t n = samples.buffers[0].dataByteSize;
    if (uint64_t(size) + n > m_capacity) {
        m_refusedAppends.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const uint32_t channels = std::min(samples.numberBuffers, m_channelCount);
    for (uint32_t i = 0; i < channels; ++i) {
        const AudioBuffer& buffer = samples.buffers[i];
        if (buffer.data)
            std::memcpy(m_channelData[i] + size, buffer.data, std::min(buffer.dataByteSize, n));
    }
    // Headers count the samples before anyone can see them: a file taken as it is after
    // a crash reads as everything recorded so far.
    for (uint32_t i = 0; i < m_channelCount; ++i)
        KRPatchWaveHeaderSizes(m_channelData[i] - kKRWaveHeaderSize, size + n);
    m_dataSize.store(size + n, std::memory_order_release);
    return true;
}

void KRMutableAudioSegment::journalBegin(double location) noexcept
{
    if (!m_journal)
        return;
    uint8_t* bytes = m_journal->mutableBytes();
    const double allowance = m_place->latencyAllowance();
    std::memcpy(bytes + offsetof(KRTakeJournalRecord, location), &location, sizeof location);
    std::memcpy(bytes + offsetof(KRTakeJournalRecord, latencyAllowance), &allowance, sizeof allowance);
    // `begun` last, so a reader after a crash never takes a half-written record as begun.
    static_assert(offsetof(KRTakeJournalRecord, begun) % alignof(uint32_t) == 0);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bytes + offsetof(KRTakeJournalRecord, begun)))
        .store(1, std::memory_order_release);
}

void KRMutableAudioSegment::flushRecorded(double interval)
{
    if (m_closed.load(std::memory_order_acquire))
        return;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds = double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    const uint32_t size = dataSize();
    if (size == m_flushedSize || seconds - m_lastFlush < interval)
        return;
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // From the page holding the last write back to the new end, and the header's page.
    const uint64_t from = (kKRWaveHeaderSize + uint64_t(m_flushedSize)) / page * page;
    const uint64_t to = kKRWaveHeaderSize + uint64_t(size);
    for (const auto& file : m_files) {
        uint8_t* bytes = file->mutableBytes();
        if (from > 0)
            msync(bytes, kKRWaveHeaderSize, MS_SYNC);
        msync(bytes + from, to - from, MS_SYNC);
    }
    if (m_journal)
        msync(m_journal->mutableBytes(), KRTakeJournalRecord::kFileSize, MS_SYNC);
    // What is written back need not stay in this process's memory: a long take would
    // otherwise keep every page it passed. The pages stay in the file (the mapping is
    // shared) and fault back in for a reader. The header's page and the stretch just
    // behind the write position stay, since the render thread writes there every cycle.
    if (size > kKeepWritten) {
        const uint64_t behind = kKRWaveHeaderSize + uint64_t(size) - kKeepWritten;
        if (behind > page)
            for (const auto& file : m_files)
                file->release(page, behind - page);
    }
    m_flushedSize = size;
    m_lastFlush = seconds;
}

AudioBufferList KRMutableAudioSegment::audioBufferList() const
{
    AudioBufferList list = m_buffers;
    const uint32_t size = dataSize();
    for (uint32_t i = 0; i < list.numberBuffers; ++i)
        list.buffers[i].dataByteSize = size;
    return list;
}

std::vector<KRByteRange> KRMutableAudioSegment::byteRanges() const
{
    return std::vector<KRByteRange>(m_files.size(), KRByteRange { kKRWaveHeaderSize, dataSize() });
}

VNTimeRange KRMutableAudioSegment::range() const
{
    const double bytesPerSecond = double(m_recordingFormat.bytesPerFrame) * m_recordingFormat.sampleRate;
    return { m_range.location, bytesPerSecond > 0 ? dataSize() / bytesPerSecond : 0.0 };
}

void KRMutableAudioSegment::close(bool deleteFiles)
{
    if (m_closed.exchange(true))
        return;
    if (const uint32_t refused = m_refusedAppends.exchange(0))
        logLine("%s. Maximum capacity (%u bytes) exceeded (%u appends refused)", "appendSamples", dataSize(), refused);
    for (const auto& file : m_files) {
        KRPatchWaveHeaderSizes(file->mutableBytes(), dataSize());
        file->setOwner(deleteFiles);
        file->flush();
    }
    if (m_journal) {
        m_journal->setOwner(deleteFiles);
        m_journal->flush();
        m_journal.reset();
    }
    while (channelCount() > 0)
        removeChannelAtIndex(0);
    m_channelCount = 0;
}
