#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A sound kit made playable: its "SoundKit.json" and the audio files it names are
// decoded once into a per-kit cache (two raw channel files and a slice index), and
// every later open maps the channel files and reads the small index. A note then
// answers which stretch of the mapped samples it plays, in place, without copying.
//
// The cache, under Sandbox::caches() / bundle identifier / "SoundKits" / the kit's
// "SoundKitIdentifier":
//  - "channel-0.pcm", "channel-1.pcm": the first and second channel of every loop
//    file in descriptor order, back to back, raw samples of the kit's format in native
//    byte order (a mono file fills both with the same samples at unity);
//  - "slices.bin": 24-byte records {int64 LE offset, int64 LE length, uint64 LE key},
//    one per slice in descriptor order, no header (a cache built by an earlier version
//    names it "slises.bin", still read);
//  - "format.json": written last, the format and rate the cache was built for. A cache
//    without it (an interrupted build) or built for another format is built again;
//    files are replaced by rename, so a kit still mapping the old ones plays on.
//
// Outside input is confined: the identifier must be one plain path component and
// every "FileName" must stay inside the kit folder; every slice handed out lies inside
// the mapped samples.
//
// Threads: construction, setOutputStreamFormat, open and close on the control thread
// while no sampler renders this kit. getAudioBufferList on the render thread: it
// allocates nothing and takes no lock.

#include "AudioTypes.h"
#include "VNMemoryMappedFile.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct VNSoundKitSliceInfo {
    int64_t offset = 0; // frames from the start of the channel files
    int64_t length = 0; // frames
};

struct VNSoundKitNoteInfo {
    uint64_t introSlice = 0;
    uint64_t sustainSlice = 0;
    uint64_t releaseSlice = 0;
    uint8_t startNote = 0;
    uint8_t endNote = 0;
    uint8_t baseNote = 0;
    uint8_t gain = 0;
    uint8_t reserved[4] = {};
};
static_assert(sizeof(VNSoundKitNoteInfo) == 32);

class VNSoundKit {
public:
    explicit VNSoundKit(std::filesystem::path folder);
    ~VNSoundKit();
    VNSoundKit(const VNSoundKit&) = delete;
    VNSoundKit& operator=(const VNSoundKit&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }

    // Linear PCM, non-interleaved, two channels, float or integer; set before open.
    void setOutputStreamFormat(const StreamDescription& format) { m_outputStreamFormat = format; }
    const StreamDescription& outputStreamFormat() const { return m_outputStreamFormat; }

    // Reads the descriptor, builds the cache when needed and maps it. Closes first.
    bool open();
    // Forgets notes and slices and unmaps the channel files.
    void close();
    bool isOpen() const { return m_leftMapFile != nullptr; }

    // Decodes one audio file into the kit's format, appending its first channel to
    // `left` and its second (the first again for a mono file) to `right`. The frames
    // written; 0 when the file cannot be read (logged).
    uint64_t readAudioFile(const std::filesystem::path& url, std::FILE* left, std::FILE* right);

    // The samples note `note` plays: two buffers pointing into the mapped channel files,
    // the frame count, the mapping's gain byte and (note - base note) x 100 cents. False
    // when no mapping holds the note or its intro slice is not in the kit.
    bool getAudioBufferList(
        AudioBufferList* bufferList, uint32_t* frames, uint8_t* gain, int32_t* pitch, uint8_t note) const noexcept;

    static bool addSkipBackupAttributeToItemAtURL(const std::filesystem::path& url);

    // The slice key of an identifier: FNV-1a 64 over its UTF-8 bytes. Stored in the
    // cache, so it never changes between builds. (An absent identifier is key 0.)
    static uint64_t sliceKey(std::string_view identifier);
    // Sandbox::caches() / bundle identifier / "SoundKits".
    static std::filesystem::path cacheRoot();
    // True for an identifier that is one plain path component.
    static bool isSafeIdentifier(std::string_view identifier);

    const std::vector<VNSoundKitNoteInfo>& notes() const { return m_notes; }
    const std::unordered_map<uint64_t, VNSoundKitSliceInfo>& slices() const { return m_slices; }
    // Frames in each mapped channel file while open, else 0.
    uint64_t mappedFrames() const { return m_mappedFrames; }

private:
    bool buildCache(const std::filesystem::path& cache, const struct VNSoundKitDescriptor& descriptor);
    bool readIndex(const std::filesystem::path& cache);
    // The cache folder's name: the identifier and a hash of this kit's folder and contents.
    std::string cacheName(const std::string& identifier, const std::string& descriptorText,
        const struct VNSoundKitDescriptor& descriptor) const;
    std::string formatMarker() const;

    std::filesystem::path m_folder;
    StreamDescription m_outputStreamFormat {};
    std::unordered_map<uint64_t, VNSoundKitSliceInfo> m_slices;
    std::vector<VNSoundKitNoteInfo> m_notes;
    std::shared_ptr<VNMemoryMappedFile> m_leftMapFile;
    std::shared_ptr<VNMemoryMappedFile> m_rightMapFile;
    uint64_t m_mappedFrames = 0;
};
