#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A player's segment audio for a device's real-time thread, read ahead into blocks of
// its own, so the render thread copies from memory that is already there and never
// touches a file: what the blocks do not hold when a cycle needs it (a helper behind)
// plays as silence, and is counted. It holds read-only files only (a finished take's,
// an import's): those no writer changes, as their shared lock keeps writers out.
//
// Each channel has kBlocksPerChannel blocks of kBlockBytes, taken when the cache is
// made from a pool the process keeps (see BlockPool in the source). A block
// holds the bytes of one file at one block-aligned offset (the last one of a file
// fewer). The render thread says where each cycle ends (playFrom) and tells the helper
// where to read ahead of at every half of the stretch read ahead, and at a jump; the
// helper walks the track's segments over the stretch ahead of there exactly as the
// player does (joins, loops, the silence before a source) and reads in the blocks that
// stretch needs, reusing those it does not. It does so again after every edit of the
// track's segments, woken by the edit. A block passes between the two through
// its state alone: the helper fills only a block it took from "ready" or "empty" to
// "filling", the render thread reads only one it took from "ready" to "reading", and
// each hands it back with a release; neither ever waits for the other.
//
// A start or a jump is announced ahead (readAheadOf): the helper reads in the first
// blocks of the stretch there beside those of the stretch still playing, until the
// render thread has got there (a seek of its clock, or its first cycle after a start),
// so that whoever moves the position can wait for them (jumpReadAhead) and the player
// goes on with sound on both sides of the jump.
//
// The render thread never wakes the helper: from where it was told to read ahead of,
// the helper knows the player tells again one step on and may be served late by up to
// another step; it sleeps until the player is a quarter into that second step. While a
// jump is announced and not yet reached it looks often, as the render thread does not
// say when it gets there.
//
// Threads: made and destroyed on the control thread (destruction returns once the
// helper no longer touches it); take, giveBack, copy, playFrom and reachedJumps on the
// render thread; the counters from any thread.

#include "KRSegmentPrefetcher.h"
#include "KRSoundTrack.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct iovec;

class KRSegmentReadCache {
public:
    // A read costs the helper mostly per call (a call into the kernel, the disk's
    // doorbell, the completion), hardly per byte: 1 MiB a channel, read three blocks
    // at a time, keeps those calls few (about one every 4 s for a mono 16-bit 48 kHz
    // track) at 32 MiB for 32 such tracks.
    static constexpr uint64_t kBlockBytes = 128 * 1024;
    static constexpr uint32_t kBlocksPerChannel = 8;
    static constexpr uint32_t kMaxChannels = 2;
    // What a jump not yet reached holds of a channel's blocks: the first step's worth
    // (two seconds of float audio at 48 kHz), so the stretch still playing keeps the rest.
    static constexpr uint32_t kJumpBlocks = 3;

    // Reads `track`'s segments, `channels` of `bytesPerFrame` bytes each at `rate`.
    KRSegmentReadCache(std::shared_ptr<KRSoundTrack> track, uint32_t channels, uint32_t bytesPerFrame, double rate);
    ~KRSegmentReadCache();
    KRSegmentReadCache(const KRSegmentReadCache&) = delete;
    KRSegmentReadCache& operator=(const KRSegmentReadCache&) = delete;

    // Control thread: readies the blocks of caches of `channels` channels in all (the
    // next graph's players') on a thread of its own, unless the pool holds them. A
    // cache made meanwhile waits for them.
    static void prepareAhead(uint32_t channels);

    // The file whose mapping holds `data` of a channel of `segment`: the channel's own
    // file, else any of the segment's; null for audio not in a file, or in a writable
    // one, which the cache does not read. Any thread.
    static const std::shared_ptr<VNMemoryMappedFile>* fileHolding(
        const KRSegmentSnapshot& segment, uint32_t channel, const void* data) noexcept;

    // One block of a channel, opaque to the render thread.
    struct Block;
    // Render thread. The block holding byte `offset` of `file` for `channel`, taken for
    // reading until giveBack: `bytes` points at that byte and `available` counts the
    // block's bytes from there. Null when no block holds it. Never waits.
    Block* take(uint32_t channel, const VNMemoryMappedFile& file, uint64_t offset, const uint8_t*& bytes,
        uint64_t& available) noexcept;
    void giveBack(Block* block) noexcept;
    // Render thread. Copies `length` bytes of `channel` at `offset` in `file` into
    // `out` from the blocks holding them; false when one is not in (`out` may then hold
    // a part). Never waits.
    bool copy(
        uint32_t channel, const VNMemoryMappedFile& file, uint64_t offset, uint64_t length, uint8_t* out) noexcept;
    // Render thread: the next cycle starts at timeline `frame`; `missed` when this cycle
    // played some audio as silence, its blocks not in. Tells the helper where to read
    // ahead of when the position has moved on by a part of the stretch read ahead,
    // jumped, or missed with the helper done with all it was told. Never wakes it.
    void playFrom(int64_t frame, bool missed) noexcept;
    // Render thread: the position jumped (its clock's seek was applied) or the player
    // started, to timeline `frame`: the jumps announced so far are where it plays now.
    void reachedJumps(int64_t frame) noexcept;
    // Any thread but the render thread: the play position is about to jump to timeline
    // `frame` (a seek, or the start): the helper, woken, reads in the first blocks there
    // beside those still playing, until the render thread gets there. The jump still
    // ahead announced again (the start a graph was prepared for, a seek told before it
    // is made) is the same jump.
    void readAheadOf(int64_t frame) noexcept;
    // Control thread: the player stopped; the helper no longer expects it to move on
    // until the next readAheadOf.
    void stopped() noexcept
    {
        m_pace.at(KRSegmentPrefetcher::Pace::kNowhere);
        m_jumpReached.store(m_jumpTold.load(std::memory_order_acquire), std::memory_order_release);
    }
    // Render thread: frames of a channel a cycle played as silence, their blocks not in.
    void countMissed(uint64_t frames) noexcept { m_missed.fetch_add(frames, std::memory_order_relaxed); }

    // Any thread. Frames played as silence for want of their blocks so far, each
    // channel's counted.
    uint64_t missedFrames() const noexcept { return m_missed.load(std::memory_order_relaxed); }
    // Any thread (tests, benchmarks): reads that bypassed the page cache.
    uint64_t uncachedReads() const noexcept { return m_uncachedReads.load(std::memory_order_relaxed); }
    // Any thread: the helper has read in what the last jump announced needs first, for
    // the track's segments as they are now.
    bool jumpReadAhead() const noexcept;
    // Any thread (tests): the helper has read in every block the last position told and
    // the last jump announced need, for the track's segments as they are now.
    bool caughtUp() const noexcept;

private:
    struct Wanted;
    // Helper thread: serves, and answers how long until the cache needs it again.
    static int64_t serveCache(void* cache, int64_t now);
    int64_t serve(int64_t now);
    // Reads in what the stretch ahead of timeline `frame` needs, and the first blocks
    // of the one ahead of `jump` (none: kNoJump) before those; false when some block was
    // held by the render thread.
    static constexpr int64_t kNoJump = INT64_MIN;
    bool readAhead(int64_t frame, int64_t jump);
    static constexpr int64_t kRetryNanoseconds = 2'000'000;
    // How often the helper looks whether the render thread has reached a jump.
    static constexpr int64_t kJumpLookNanoseconds = 10'000'000;
    // Adds to each channel's list, up to `limit` blocks in all, the blocks it needs for
    // the stretch ahead of timeline `frame`, those needed first first.
    void collect(const KRTrackSnapshot& track, int64_t frame, uint32_t limit, Wanted (*wanted)[kBlocksPerChannel],
        uint32_t* counts) const;
    // Reads the blocks of `wanted` into blocks of `channel` that none of `wanted` is
    // in, but those already in. False when some found no block free of the render
    // thread.
    bool fill(uint32_t channel, const Wanted* wanted, uint32_t count);
    // Reads `count` blocks' bytes of `file` from `offset` into `parts`, bypassing the
    // page cache where the file allows it.
    bool readRun(uint32_t channel, const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset, const iovec* parts,
        uint32_t count);

    Block* slots(uint32_t channel) const noexcept;

    const std::shared_ptr<KRSoundTrack> m_track;
    const uint32_t m_channels;
    const uint32_t m_bytesPerFrame;
    const double m_rate;
    // The stretch read ahead of the position, and the progress after which the
    // position is told again.
    const int64_t m_aheadFrames;
    const int64_t m_stepFrames;
    // Each channel's blocks, from a pool the process keeps; given back when the cache
    // goes, once the helper is done with them.
    struct Rings {
        explicit Rings(uint32_t channels);
        ~Rings();
        uint8_t* ring[kMaxChannels] = {};
    };
    Rings m_rings;
    std::unique_ptr<Block[]> m_slots;

    // Render thread to helper.
    std::atomic<int64_t> m_position { 0 };
    std::atomic<uint64_t> m_told { 0 };
    KRSegmentPrefetcher::Pace m_pace; // where each cycle ends
    // Control thread to helper: the jump announced last, and how many were; render
    // thread to helper: how many of them it has got to.
    std::atomic<int64_t> m_jump { 0 };
    std::atomic<uint64_t> m_jumpTold { 0 };
    std::atomic<uint64_t> m_jumpReached { 0 };
    // Helper to anyone: the last tell and the last jump served, and the track's count of
    // segment changes they were served for.
    std::atomic<uint64_t> m_served { 0 };
    std::atomic<uint64_t> m_jumpServed { 0 };
    std::atomic<uint64_t> m_changesServed { UINT64_MAX };
    std::atomic<uint64_t> m_missed { 0 };
    // Render thread.
    int64_t m_lastTold = INT64_MIN;
    // Helper thread: the last tell and jump served, where it read ahead of, and whether
    // the jump was still ahead of the render thread then.
    uint64_t m_servedHere = 0;
    uint64_t m_jumpServedHere = 0;
    int64_t m_servedFrame = 0;
    bool m_servedJumping = false;
    bool m_unfinished = false;
    // Each channel's file read last, with a descriptor that bypasses the page cache (-1
    // where the file does not allow it, or refused a read); closed once the helper no
    // longer touches them.
    struct Uncached {
        std::shared_ptr<VNMemoryMappedFile> file;
        int descriptor = -1;
        void close();
    };
    struct UncachedFiles {
        UncachedFiles() = default;
        UncachedFiles(const UncachedFiles&) = delete;
        UncachedFiles& operator=(const UncachedFiles&) = delete;
        ~UncachedFiles();
        Uncached channels[kMaxChannels];
    };
    UncachedFiles m_uncached;
    std::atomic<uint64_t> m_uncachedReads { 0 };

    KRSegmentPrefetcher::Registration m_registration; // last: unregistered first
};
