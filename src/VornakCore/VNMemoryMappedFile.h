#pragma once

// A file mapped into memory whole, so that segment audio, stored session audio and the
// decoded kit cache are read straight from the page mapping without loading or copying.
//
// Three ways to make one:
//  - map(): an existing file, read-only under a shared lock or read-write under an
//    exclusive lock. Both locks are whole-file flock() locks taken without waiting, so
//    a second opener with an incompatible lock (in this process or another) fails at
//    once instead of hanging. Pages are advised as streamed once, so long sessions do
//    not fill memory with cached audio.
//  - create(): a new file of a given length, mapped read-write under an exclusive lock.
//    The blocks are reserved with posix_fallocate at creation: a full disk fails here,
//    never later as SIGBUS while the recorder writes through the mapping. The file is
//    deleted when the object goes away unless setOwner(false) is called.
//  - mapRange(): a read-only window (page-aligned start) of another mapped file.
//
// Failures log one line and yield no object. An object is immutable after creation
// except for its owner flag and its mark of corrupt samples; its bytes may
// be read from any thread. Shared by
// std::shared_ptr: the last owner unmaps, closes and, for an owner, deletes.

#include "Error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

struct iovec;

class VNMemoryMappedFile {
public:
    ~VNMemoryMappedFile();
    VNMemoryMappedFile(const VNMemoryMappedFile&) = delete;
    VNMemoryMappedFile& operator=(const VNMemoryMappedFile&) = delete;

    // initWithURL:readonly: — url must be an absolute path (a file URL).
    static std::shared_ptr<VNMemoryMappedFile> map(
        const std::filesystem::path& url, bool readonly, Error* error = nullptr);
    // initWithLength:URL: — creates the file (it must not exist yet), length bytes of zeros.
    static std::shared_ptr<VNMemoryMappedFile> create(
        uint64_t length, const std::filesystem::path& url, Error* error = nullptr);
    // initWithLength: — create() under a fresh temporary name.
    static std::shared_ptr<VNMemoryMappedFile> create(uint64_t length, Error* error = nullptr);
    // initWithMappedFile:range: — location must be a multiple of the page size and the
    // window must lie inside the file.
    static std::shared_ptr<VNMemoryMappedFile> mapRange(
        const VNMemoryMappedFile& file, uint64_t location, uint64_t length, Error* error = nullptr);

    const uint8_t* bytes() const { return m_address; }
    // Null for a read-only mapping.
    uint8_t* mutableBytes() const { return m_readonly ? nullptr : m_address; }

    // Writes the whole mapping back to the file and waits for it.
    void flush() const;

    // Asks the kernel to read [offset, offset + length) ahead, e.g. ahead of the play
    // position from a helper thread, so the render thread does not fault on disk reads.
    void adviseWillNeed(uint64_t offset, uint64_t length) const;
    // Reads [offset, offset + length) in and maps it for this process in one call.
    // False where the kernel cannot (before Linux 5.14) or the read failed; the
    // caller then touches the pages itself.
    bool populate(uint64_t offset, uint64_t length) const;
    // Lets the whole pages inside [offset, offset + length) go from this process's
    // memory, e.g. far behind the play position. The mapping is shared, so nothing is
    // lost: a later read faults the page back in from the file (or the page cache),
    // and bytes written through the mapping stay in the file.
    void release(uint64_t offset, uint64_t length) const;

    // Copies [offset, offset + sum of the parts' lengths) into `count` parts in turn by
    // reading the file, not through the mapping, so streaming through a long file
    // leaves none of its pages in this process's memory. A window of another mapping
    // copies from its mapping. False when the range does not lie inside or the read
    // fails. Any thread; it may wait for the disk.
    bool read(uint64_t offset, const iovec* parts, int count) const;

    // Reads that bypass the page cache (O_DIRECT) for a reader streaming through the
    // file once: the disk's controller writes the bytes straight into the reader's
    // memory, where a read through the cache has the processor copy them, and the file
    // takes no room in the cache. Offsets, parts' addresses and parts' lengths must be
    // multiples of kUncachedAlignment.
    static constexpr uint64_t kUncachedAlignment = 4096;
    // A new descriptor of the same file for such reads; the caller closes it. -1 for a
    // window, for a writable mapping (its newest bytes may be in memory only, and a
    // writer may be changing them) and where the file system does not have them.
    int openUncached() const;
    // Reads from `offset` into `count` parts with a descriptor of openUncached; the
    // parts may reach past the file's end, the bytes past it left as they were. False
    // when the read failed or ended before the file's end: the caller reads again with
    // read(), and may give up on the descriptor.
    bool readUncached(int descriptor, uint64_t offset, const iovec* parts, int count) const;

    const std::filesystem::path& URL() const { return m_url; } // empty for a range mapping
    uint64_t length() const { return m_length; }
    bool readonly() const { return m_readonly; }
    bool owner() const { return m_fileOwner.load(std::memory_order_relaxed); }
    void setOwner(bool owner) { m_fileOwner.store(owner, std::memory_order_relaxed); }

    // Whether a reader that checked the file's samples found corrupt ones (VNSampleRule):
    // whoever plays its bytes as samples puts silence in their place.
    // Marked by that reader before it shares the file; never cleared.
    bool holdsCorruptSamples() const { return m_corruptSamples.load(std::memory_order_relaxed); }
    void markCorruptSamples() { m_corruptSamples.store(true, std::memory_order_relaxed); }

private:
    VNMemoryMappedFile() = default;
    // Checks that url names a local file and makes the unmapped object for it.
    static std::shared_ptr<VNMemoryMappedFile> makeForURL(
        const std::filesystem::path& url, bool readonly, Error* error);

    std::filesystem::path m_url;
    uint64_t m_length = 0;
    uint8_t* m_address = nullptr;
    int m_fd = -1;
    bool m_readonly = true;
    std::atomic<bool> m_fileOwner { false };
    std::atomic<bool> m_corruptSamples { false };
};
