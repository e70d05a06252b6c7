/*
 * Builds KRAudioSegment channels that point into memory-mapped mono WAV files, and writes the
 * 46-byte header of those files. A channel is a buffer in m_buffers. When it is added through
 * addChannelMapFile, it also has its file in m_files and its byte range in m_ranges at the same
 * index. segmentWithSegment and copy make new segments over the same mapped files by narrowing or
 * repeating the byte ranges.
 */
#include "KRAudioSegment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Little-endian, as RIFF stores its numbers whatever the host byte order.
void put16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

uint32_t get32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint16_t get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

} // namespace

int KRInitWaveHeader(uint8_t header[kKRWaveHeaderSize], const StreamDescription* format)
{
    std::memcpy(header, "RIFF", 4);
    // 38 is the header size minus the 8 bytes of RIFF tag and size, as for empty data.
    put32(header + 4, 38);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    // Chunk size 18 is the 16 standard fmt bytes plus the 2-byte extension size, written as 0 at
    // offset 36.
    put32(header + 16, 18);
    put16(header + 20, format->isFloat() ? 3 : 1);
    put16(header + 22, uint16_t(format->channelsPerFrame));
    put32(header + 24, uint32_t(format->sampleRate));
    put32(header + 28, uint32_t(double(format->bytesPerFrame) * format->sampleRate));
    put16(header + 32, uint16_t(format->bytesPerFrame));
    // A fixed-point format writes its fraction bit count here, 24 for 8.24, instead of the 32-bit
    // width.
    put16(header + 34, uint16_t(format->fractionBits() ? format->fractionBits() : format->bitsPerChannel));
    put16(header + 36, 0);
    std::memcpy(header + 38, "data", 4);
    put32(header + 42, 0);
    return 1;
}

void KRPatchWaveHeaderSizes(uint8_t header[kKRWaveHeaderSize], uint32_t dataSize)
{
    // With 1000 data bytes the file is 1046 bytes long and the RIFF size is 1038.
    put32(header + 4, dataSize + 38);
    put32(header + 42, dataSize);
}

KRAudioSegment::KRAudioSegment() = default;

KRAudioSegment::~KRAudioSegment() = default;

bool KRAudioSegment::addChannel(const AudioBuffer& buffer)
{
    if (m_buffers.numberBuffers >= AudioBufferList::kMaxBuffers)
        return false;
    m_buffers.buffers[m_buffers.numberBuffers++] = buffer;
    return true;
}

bool KRAudioSegment::addChannelMapFile(std::shared_ptr<VNMemoryMappedFile> file, KRByteRange range)
{
    // Compares length with the room left after location, so no sum can overflow; dataByteSize
    // holds only 32 bits.
    if (!file || range.location > file->length() || range.length > file->length() - range.location
        || range.length > UINT32_MAX)
        return false;
    AudioBuffer buffer;
    buffer.numberChannels = 1;
    buffer.dataByteSize = uint32_t(range.length);
    // The buffer points into the mapping, and m_files keeps the mapped file object alive with it.
    buffer.data = const_cast<uint8_t*>(file->bytes()) + range.location;
    if (!addChannel(buffer))
        return false;
    m_files.push_back(std::move(file));
    m_ranges.push_back(range);
    notifyObservers();
    return true;
}

void KRAudioSegment::removeChannelAtIndex(size_t index)
{
    if (index >= m_buffers.numberBuffers)
        return;
    std::copy(m_buffers.buffers + index + 1, m_buffers.buffers + m_buffers.numberBuffers, m_buffers.buffers + index);
    m_buffers.buffers[--m_buffers.numberBuffers] = AudioBuffer {};
    if (index < m_files.size())
        m_files.erase(m_files.begin() + std::ptrdiff_t(index));
    if (index < m_ranges.size())
        m_ranges.erase(m_ranges.begin() + std::ptrdiff_t(index));
    notifyObservers();
}

void KRAudioSegment::removeChannel(const AudioBuffer& buffer)
{
    AudioBufferList kept;
    for (uint32_t i = 0; i < m_buffers.numberBuffers; ++i)
        if (m_buffers.buffers[i].data != buffer.data)
            kept.buffers[kept.numberBuffers++] = m_buffers.buffers[i];
    if (kept.numberBuffers == m_buffers.numberBuffers)
        return;
    m_buffers = kept;
    notifyObservers();
}

std::shared_ptr<KRAudioSegment> KRAudioSegment::segmentWithSegment(const KRAudioSegment& source, VNTimeRange range)
{
    auto part = std::make_shared<KRAudioSegment>();
    part->m_range = withinTimeline({ source.range().location + range.location, range.duration });
    const std::vector<KRByteRange> sourceRanges = source.byteRanges();
    // Without files, or with fewer ranges than files, the part has its timing and no channels.
    if (source.m_files.empty() || sourceRanges.size() < source.m_files.size())
        return part;

    const VNMemoryMappedFile& first = *source.m_files.front();
    if (first.length() < kKRWaveHeaderSize)
        return part;
    // Rate and frame size come from the first file's header and are used for every channel.
    const double rate = get32(first.bytes() + 24);
    const uint64_t bytesPerFrame = get16(first.bytes() + 32);
    if (rate <= 0 || bytesPerFrame == 0)
        return part;

    // Seconds into the source where the part starts. Before the source's first sample the
    // part keeps a negative phase: that lead reads as silence and the bytes start at the
    // source's first sample.
    const double sourceStart = range.location + source.phase();
    const double lead = std::min(sourceStart, 0.0);
    // With phase 0.5 and range {1, 2} at 48000 Hz: start 1.5 s, lead 0, skip 72000 frames, want
    // 96000. With range {-1, 2} and phase 0: lead -1, skip 0, want 48000.
    const double skipFrames = std::trunc(std::max(sourceStart, 0.0) * rate);
    const double wantFrames = std::max(0.0, std::trunc((range.duration + lead) * rate));
    part->setPhase(lead);

    for (size_t k = 0; k < source.m_files.size(); ++k) {
        const std::shared_ptr<VNMemoryMappedFile>& file = source.m_files[k];
        const uint64_t fileLength = file->length();
        // Never below the header end, so a range starting at 0 does not read the header as audio.
        const uint64_t start
            = std::min<uint64_t>(std::max<uint64_t>(sourceRanges[k].location, kKRWaveHeaderSize), fileLength);
        // The part ends where the source's own bytes end: the file may hold further samples
        // that belong to other parts (past the source's end is silence).
        const uint64_t end = std::clamp<uint64_t>(
            sourceRanges[k].location + std::min(sourceRanges[k].length, fileLength), start, fileLength);
        // Clamping to end gives a part past the source's end an empty range rather than bytes of
        // other parts.
        const double offset = std::min(double(start) + double(bytesPerFrame) * skipFrames, double(end));
        const uint64_t location = uint64_t(offset);
        const uint64_t length = uint64_t(std::min(double(bytesPerFrame) * wantFrames, double(end - location)));
        part->addChannelMapFile(file, { location, length });
    }
    return part;
}

std::shared_ptr<KRTrackSegment> KRAudioSegment::copy() const
{
    auto other = std::make_shared<KRAudioSegment>();
    other->copyTimingFrom(*this);
    other->m_range = range();
    other->m_format = m_format;
    const std::vector<KRByteRange> ranges = byteRanges();
    // The new segment shares the same file objects; channels added with addChannel alone are not
    // carried over.
    for (size_t k = 0; k < m_files.size() && k < ranges.size(); ++k)
        other->addChannelMapFile(m_files[k], ranges[k]);
    return other;
}

std::vector<std::filesystem::path> KRAudioSegment::sourceFileURLs() const
{
    std::vector<std::filesystem::path> urls;
    // Files with no URL are skipped, so the list can be shorter than the channel count.
    for (const auto& file : m_files)
        if (!file->URL().empty())
            urls.push_back(file->URL());
    return urls;
}
