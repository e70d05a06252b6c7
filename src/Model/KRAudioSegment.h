#pragma once

// Audio on a track: per channel, a memory-mapped mono WAV file and the byte range of it
// that the segment plays. Segments made from part of another (cut, copy, split, paste)
// share the files and only narrow the ranges; audio is copied only by the import.
//
// Segment audio files are mono WAV files with a 46-byte header (KRInitWaveHeader); the
// samples start at offset 46 in the session's sample format: signed 8-bit, signed
// 16-bit, 8.24 fixed point in 32 bits, or 32-bit float, native byte order.
//
// Main-thread objects (the import runs on any thread and touches only its new files).
// The render thread reads what a track publishes of its segments, never the objects.

#include "AudioTypes.h"
#include "Error.h"
#include "KRImportSource.h"
#include "KRTrackSegment.h"
#include "VNMemoryMappedFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A byte range {location, length} inside a file.
struct KRByteRange {
    uint64_t location = 0;
    uint64_t length = 0;
    bool operator==(const KRByteRange&) const = default;
};

inline constexpr size_t kKRWaveHeaderSize = 46;

// Fills the 46-byte header of a segment file from a description, sizes as for empty data
// (RIFF size 38, data size 0); writers patch offsets 4 and 42. Returns 1.
int KRInitWaveHeader(uint8_t header[kKRWaveHeaderSize], const StreamDescription* format);
// Writes the data size at offset 42 and data size + 38 at offset 4.
void KRPatchWaveHeaderSizes(uint8_t header[kKRWaveHeaderSize], uint32_t dataSize);

class KRAudioSegment : public KRTrackSegment {
public:
    KRAudioSegment();
    ~KRAudioSegment() override;

    // Appends a buffer only (no file, no range). Fails when the list is full.
    bool addChannel(const AudioBuffer& buffer);
    // Appends a channel playing range of file. Fails when the list is full or the range
    // does not lie inside the file.
    bool addChannelMapFile(std::shared_ptr<VNMemoryMappedFile> file, KRByteRange range);
    // Removes buffer, file and range of a channel; later channels move down.
    void removeChannelAtIndex(size_t index);
    // Drops every buffer whose data pointer is buffer's; files and ranges stay.
    void removeChannel(const AudioBuffer& buffer);

    size_t channelCount() const { return m_buffers.numberBuffers; }
    virtual AudioBufferList audioBufferList() const { return m_buffers; }
    const std::vector<std::shared_ptr<VNMemoryMappedFile>>& channelMapFiles() const { return m_files; }
    virtual std::vector<KRByteRange> byteRanges() const { return m_ranges; }

    // The description the segment's samples are in, when someone recorded it.
    const std::optional<StreamDescription>& format() const { return m_format; }
    void setFormat(const std::optional<StreamDescription>& format) { m_format = format; }

    // A segment over the same files covering relative range {a, b} of source, placed at
    // source.location + a. The source is read from a + source.phase, as playback reads it: the offset goes
    // into the byte ranges, so the new segment's phase is 0, or negative where the part
    // starts before the source's first sample (that lead plays as silence). A part past
    // the end of a file ends at the file's end (it may be empty); nothing wraps.
    static std::shared_ptr<KRAudioSegment> segmentWithSegment(const KRAudioSegment& source, VNTimeRange range);

    // Same files and byte ranges, same timing, phase, fades and mute.
    std::shared_ptr<KRTrackSegment> copy() const override;

    std::vector<std::filesystem::path> sourceFileURLs() const override;

    // Decodes any audio file FFmpeg reads into one mono segment file per channel of format
    // (rate converted with the SoX resampler, more channels mixed down) in storageFolder, or
    // in the private temporary folder when none. On failure the files it created are
    // removed, a line is logged, error is filled (naming the file as the source is known
    // to the user, never by a path) and the result is null. Any thread.
    // `step`, when given, hears the share of the import done so far (0 to 1: of the length
    // the file states, else of its bytes read) at every packet and every piece of audio
    // stored (VNFrameConverter::kChunkFrames frames at most, whatever the file claims);
    // answering false stops it there, as a failure with Cocoa 3072 (cancelled).
    using ImportStep = std::function<bool(double fraction)>;
    static std::shared_ptr<KRAudioSegment> segmentWithContentsOfURL(const KRImportSource& source,
        const StreamDescription& format, const std::optional<std::filesystem::path>& storageFolder,
        Error* error = nullptr, const ImportStep& step = {});
    static constexpr int kImportCancelledError = 3072;

    // The channel count of the file's audio as the import would read it; none when the
    // file cannot be opened or holds no audio. Any thread.
    static std::optional<uint32_t> channelCountOfContentsOfURL(const std::filesystem::path& url);

protected:
    AudioBufferList m_buffers;
    std::vector<std::shared_ptr<VNMemoryMappedFile>> m_files;
    std::vector<KRByteRange> m_ranges;
    std::optional<StreamDescription> m_format;
};
