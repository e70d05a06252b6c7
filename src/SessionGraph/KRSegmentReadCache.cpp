#include "KRSegmentReadCache.h"

#include "KRAudioTrackAudioUnit.h"
#include "ThreadName.h"
#include "VNMemoryMappedFile.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct alignas(64) KRSegmentReadCache::Block {
    enum State : uint32_t { kEmpty, kFilling, kReady, kReading };
    std::atomic<uint32_t> state { kEmpty };
    // What the block holds, as a hint the render thread reads before taking the block.
    std::atomic<uint64_t> key { 0 };
    // Written by the helper while the block is "filling", read by the render thread
    // while it is "reading".
    const VNMemoryMappedFile* file = nullptr;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    uint8_t* data = nullptr;
    // Helper thread: the file stays alive while a block names it, so no other file can
    // come to its address and be taken for it.
    std::shared_ptr<VNMemoryMappedFile> keep;
};

// One block the stretch ahead needs; `file` points into the snapshot the helper reads.
struct KRSegmentReadCache::Wanted {
    const std::shared_ptr<VNMemoryMappedFile>* file = nullptr;
    uint64_t offset = 0;
};

namespace {

uint64_t keyOf(const VNMemoryMappedFile* file, uint64_t offset)
{
    return uint64_t(reinterpret_cast<uintptr_t>(file)) * 0x9E3779B97F4A7C15ull ^ offset;
}

// The blocks of every cache: one channel's ring at a time, carved from chunks of 2 MiB
// that are asked for as huge pages, mapped in when made and kept for the process. A
// graph is built again for every play; mapping fresh pages in for its blocks each
// time is dear on some machines (tens of microseconds a page), and would fall on the
// helper's first reads, just when playback starts. Control threads only, and the thread
// that reserves ahead.
class BlockPool {
public:
    static constexpr size_t kRingBytes = KRSegmentReadCache::kBlocksPerChannel * KRSegmentReadCache::kBlockBytes;
    static constexpr size_t kChunkBytes = 2 << 20;
    static_assert(kChunkBytes % kRingBytes == 0);

    static BlockPool& shared()
    {
        static BlockPool* pool = new BlockPool; // never destroyed: caches of static objects may outlive main
        return *pool;
    }
    uint8_t* take()
    {
        std::unique_lock lock(m_mutex);
        m_added.wait(lock, [&] { return !m_free.empty() || !m_reserving; });
        if (m_free.empty()) {
            uint8_t* chunk = mapChunk();
            if (!chunk)
                throw std::bad_alloc();
            addChunk(chunk);
        }
        uint8_t* ring = m_free.back();
        m_free.pop_back();
        ++m_taken;
        return ring;
    }
    void give(uint8_t* ring)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(ring);
        --m_taken;
    }
    // Has `rings` free or taken (those come back: one graph follows another), the
    // missing ones mapped in on a thread of its own: the first graph of a session takes
    // them without waiting for the kernel to clear tens of megabytes. A take meanwhile
    // waits for the next chunk rather than mapping one of its own.
    void reserveAhead(size_t rings)
    {
        std::lock_guard lock(m_mutex);
        if (m_reserving || m_free.size() + m_taken >= rings)
            return;
        // Detached: it touches only the pool, which is never destroyed.
        std::thread([this, rings] {
            nameCurrentThread("KRBlockReserve");
            std::unique_lock reserving(m_mutex);
            while (m_free.size() + m_taken < rings) {
                reserving.unlock();
                uint8_t* chunk = mapChunk();
                reserving.lock();
                if (!chunk)
                    break; // a take maps its own, or fails as it would have
                addChunk(chunk);
                m_added.notify_all();
            }
            m_reserving = false;
            m_added.notify_all();
        }).detach();
        m_reserving = true;
    }

private:
    // A chunk mapped in, or null when the system has no memory for it.
    static uint8_t* mapChunk()
    {
        // Twice the size, so that an aligned chunk lies inside; the rest goes back.
        void* mapped = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return nullptr;
        auto* start = static_cast<uint8_t*>(mapped);
        auto* chunk = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(start) + kChunkBytes - 1) / kChunkBytes * kChunkBytes);
        if (chunk > start)
            munmap(start, size_t(chunk - start));
        if (chunk + kChunkBytes < start + 2 * kChunkBytes)
            munmap(chunk + kChunkBytes, size_t(start + 2 * kChunkBytes - (chunk + kChunkBytes)));
        madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
        std::memset(chunk, 0, kChunkBytes);
        return chunk;
    }
    // With the lock held.
    void addChunk(uint8_t* chunk)
    {
        for (size_t at = 0; at < kChunkBytes; at += kRingBytes)
            m_free.push_back(chunk + at);
    }

    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<uint8_t*> m_free;
    size_t m_taken = 0;
    bool m_reserving = false;
};

} // namespace

KRSegmentReadCache::KRSegmentReadCache(
    std::shared_ptr<KRSoundTrack> track, uint32_t channels, uint32_t bytesPerFrame, double rate)
    : m_track(std::move(track))
    , m_channels(std::clamp(channels, 1u, kMaxChannels))
    , m_bytesPerFrame(std::max(bytesPerFrame, 1u))
    , m_rate(rate > 0 ? rate : 44100.0)
    // Two blocks of the ring are left over: the stretch seldom starts on a block's
    // first byte, and the block being read stays while the next ones come in.
    , m_aheadFrames(int64_t((kBlocksPerChannel - 2) * kBlockBytes / m_bytesPerFrame))
    // Told at every half of it, the helper reads three blocks a channel at once.
    , m_stepFrames(std::max<int64_t>(m_aheadFrames / 2, 1))
    , m_rings(m_channels)
    , m_slots([this] {
        std::unique_ptr<Block[]> slots(new Block[size_t(m_channels) * kBlocksPerChannel]);
        for (size_t i = 0; i < size_t(m_channels) * kBlocksPerChannel; ++i)
            slots[i].data = m_rings.ring[i / kBlocksPerChannel] + i % kBlocksPerChannel * kBlockBytes;
        return slots;
    }())
    , m_registration(&KRSegmentReadCache::serveCache, this)
{
    m_pace.setRate(m_rate);
    // An edit of what plays is read ahead at once, by the thread that made it waking
    // the helper: the render thread cannot.
    KRSoundTrack::setSegmentsPublishedHook(&KRSegmentPrefetcher::wake);
}

KRSegmentReadCache::~KRSegmentReadCache() = default;

void KRSegmentReadCache::prepareAhead(uint32_t channels) { BlockPool::shared().reserveAhead(channels); }

KRSegmentReadCache::Rings::Rings(uint32_t channels)
{
    for (uint32_t c = 0; c < channels; ++c)
        ring[c] = BlockPool::shared().take();
}

KRSegmentReadCache::Rings::~Rings()
{
    for (uint8_t* taken : ring)
        if (taken)
            BlockPool::shared().give(taken);
}

KRSegmentReadCache::Block* KRSegmentReadCache::slots(uint32_t channel) const noexcept
{
    return m_slots.get() + size_t(channel) * kBlocksPerChannel;
}

const std::shared_ptr<VNMemoryMappedFile>* KRSegmentReadCache::fileHolding(
    const KRSegmentSnapshot& segment, uint32_t channel, const void* data) noexcept
{
    const auto* at = static_cast<const uint8_t*>(data);
    auto holds = [at](const std::shared_ptr<VNMemoryMappedFile>& file) {
        return file && file->bytes() && at >= file->bytes() && at < file->bytes() + file->length();
    };
    const std::shared_ptr<VNMemoryMappedFile>* holder = nullptr;
    if (channel < segment.files.size() && holds(segment.files[channel]))
        holder = &segment.files[channel];
    for (size_t k = 0; k < segment.files.size() && !holder; ++k)
        if (holds(segment.files[k]))
            holder = &segment.files[k];
    // A writable file may be written while it plays: its bytes are read where they
    // are, never from a copy that may be older.
    return holder && (*holder)->readonly() ? holder : nullptr;
}

KRSegmentReadCache::Block* KRSegmentReadCache::take(uint32_t channel, const VNMemoryMappedFile& file, uint64_t offset,
    const uint8_t*& bytes, uint64_t& available) noexcept
{
    if (channel >= m_channels)
        return nullptr;
    Block* ring = slots(channel);
    const uint64_t start = offset - offset % kBlockBytes;
    const uint64_t key = keyOf(&file, start);
    for (uint32_t i = 0; i < kBlocksPerChannel; ++i) {
        Block& block = ring[i];
        if (block.key.load(std::memory_order_relaxed) != key)
            continue;
        uint32_t ready = Block::kReady;
        if (!block.state.compare_exchange_strong(
                ready, Block::kReading, std::memory_order_acquire, std::memory_order_relaxed))
            continue;
        if (block.file == &file && block.offset == start && block.bytes > offset - start) {
            bytes = block.data + (offset - start);
            available = block.bytes - (offset - start);
            return &block;
        }
        block.state.store(Block::kReady, std::memory_order_release);
    }
    return nullptr;
}

void KRSegmentReadCache::giveBack(Block* block) noexcept
{
    block->state.store(Block::kReady, std::memory_order_release);
}

bool KRSegmentReadCache::copy(
    uint32_t channel, const VNMemoryMappedFile& file, uint64_t offset, uint64_t length, uint8_t* out) noexcept
{
    while (length > 0) {
        const uint8_t* bytes = nullptr;
        uint64_t available = 0;
        Block* block = take(channel, file, offset, bytes, available);
        if (!block)
            return false;
        const uint64_t count = std::min(length, available);
        std::memcpy(out, bytes, count);
        giveBack(block);
        out += count;
        offset += count;
        length -= count;
    }
    return true;
}

void KRSegmentReadCache::playFrom(int64_t frame, bool missed) noexcept
{
    m_pace.at(frame);
    // After a miss the position is told again only once the helper is done with the
    // last: a helper behind is not to be told again every cycle what it is doing.
    const bool jumped = (missed && caughtUp()) || m_lastTold == INT64_MIN || frame < m_lastTold;
    if (!jumped && frame - m_lastTold < m_stepFrames)
        return;
    m_lastTold = frame;
    m_position.store(frame, std::memory_order_relaxed);
    m_told.fetch_add(1, std::memory_order_release);
}

void KRSegmentReadCache::reachedJumps(int64_t frame) noexcept
{
    // Where it plays now goes with the jump reached: a helper that saw the jump reached
    // and read ahead of the position told before it would give the jump's blocks up to
    // the stretch left behind just as they are played.
    m_lastTold = frame;
    m_position.store(frame, std::memory_order_relaxed);
    m_told.fetch_add(1, std::memory_order_release);
    m_jumpReached.store(m_jumpTold.load(std::memory_order_acquire), std::memory_order_release);
}

void KRSegmentReadCache::readAheadOf(int64_t frame) noexcept
{
    const uint64_t told = m_jumpTold.load(std::memory_order_acquire);
    if (told != m_jumpReached.load(std::memory_order_acquire) && m_jump.load(std::memory_order_relaxed) == frame)
        return;
    m_pace.at(frame);
    m_jump.store(frame, std::memory_order_relaxed);
    m_jumpTold.fetch_add(1, std::memory_order_release);
    KRSegmentPrefetcher::wake();
}

bool KRSegmentReadCache::jumpReadAhead() const noexcept
{
    return m_jumpServed.load(std::memory_order_acquire) == m_jumpTold.load(std::memory_order_acquire)
        && m_changesServed.load(std::memory_order_acquire) == m_track->segmentChangeCount();
}

bool KRSegmentReadCache::caughtUp() const noexcept
{
    return m_served.load(std::memory_order_acquire) == m_told.load(std::memory_order_acquire) && jumpReadAhead();
}

int64_t KRSegmentReadCache::serveCache(void* cache, int64_t now)
{
    return static_cast<KRSegmentReadCache*>(cache)->serve(now);
}

int64_t KRSegmentReadCache::serve(int64_t now)
{
    const uint64_t told = m_told.load(std::memory_order_acquire);
    const uint64_t jumpTold = m_jumpTold.load(std::memory_order_acquire);
    const bool jumping = m_jumpReached.load(std::memory_order_acquire) != jumpTold;
    // Read before the snapshot: an edit after it is served again on the wake it makes.
    const uint64_t changes = m_track->segmentChangeCount();
    if (told != m_servedHere || jumpTold != m_jumpServedHere || jumping != m_servedJumping || m_unfinished
        || changes != m_changesServed.load(std::memory_order_relaxed)) {
        const int64_t frame = m_position.load(std::memory_order_relaxed);
        m_unfinished = !readAhead(frame, jumping ? m_jump.load(std::memory_order_relaxed) : kNoJump);
        if (!m_unfinished) {
            m_servedHere = told;
            m_jumpServedHere = jumpTold;
            m_servedJumping = jumping;
            m_servedFrame = frame;
            m_changesServed.store(changes, std::memory_order_release);
            m_served.store(told, std::memory_order_release);
            m_jumpServed.store(jumpTold, std::memory_order_release);
        }
    }
    // Blocks the render thread was reading are taken again in a few milliseconds.
    if (m_unfinished)
        return kRetryNanoseconds;
    // Once the render thread gets to the jump it plays from the jump's first blocks and
    // tells where it is: what follows them is to be read in well before they run out.
    if (jumping)
        return kJumpLookNanoseconds;
    // The player tells again a step on from what was served, and the stretch read ahead
    // lasts it another step: a quarter into that one, the helper has most of it left.
    return m_pace.untilFrame(m_servedFrame + m_stepFrames + m_stepFrames / 4, now);
}

bool KRSegmentReadCache::readAhead(int64_t frame, int64_t jump)
{
    // The snapshot stays read while the blocks come in: the wanted files point into it.
    const auto snapshot = m_track->segmentsSnapshot();
    Wanted wanted[kMaxChannels][kBlocksPerChannel];
    uint32_t counts[kMaxChannels] = {};
    if (snapshot) {
        if (jump != kNoJump)
            collect(*snapshot, jump, kJumpBlocks, wanted, counts);
        collect(*snapshot, frame, kBlocksPerChannel, wanted, counts);
    }
    bool finished = true;
    for (uint32_t c = 0; c < m_channels; ++c)
        finished = fill(c, wanted[c], counts[c]) && finished;
    return finished;
}

void KRSegmentReadCache::collect(const KRTrackSnapshot& track, int64_t frame, uint32_t limit,
    Wanted (*wanted)[kBlocksPerChannel], uint32_t* counts) const
{
    limit = std::min(limit, kBlocksPerChannel);
    auto want
        = [&](uint32_t channel, const std::shared_ptr<VNMemoryMappedFile>* file, uint64_t offset, uint64_t length) {
              Wanted* list = wanted[channel];
              uint32_t& count = counts[channel];
              for (uint64_t block = offset - offset % kBlockBytes; block < offset + length && count < limit;
                   block += kBlockBytes) {
                  const bool listed = std::any_of(list, list + count,
                      [&](const Wanted& w) { return w.file->get() == file->get() && w.offset == block; });
                  if (!listed)
                      list[count++] = { file, block };
              }
          };
    KRTrackAudioUnit::forEachOwner(track, m_rate, frame, frame + m_aheadFrames,
        [&](const KRTrackAudioUnit::Span& owner, int64_t from, int64_t to) {
            if (!owner.segment)
                return;
            const KRSegmentSnapshot& segment = *owner.segment;
            const uint32_t channels = std::min(m_channels, segment.buffers.numberBuffers);
            const int64_t length = KRAudioTrackAudioUnit::sourceFrames(segment, channels, m_bytesPerFrame);
            const int64_t phaseFrames = int64_t(std::llround(segment.phase * m_rate));
            // A source shorter than the stretch loops: one pass over it is all it needs.
            const int64_t lead = std::max<int64_t>(0, owner.start - from - phaseFrames);
            to = std::min(to, from + lead + length);
            KRAudioTrackAudioUnit::forEachSourceRun(
                length, phaseFrames, owner.start, from, to, [](int64_t, int64_t) {},
                [&](int64_t, int64_t count, int64_t at) {
                    for (uint32_t c = 0; c < channels; ++c) {
                        const auto* data = static_cast<const uint8_t*>(segment.buffers.buffers[c].data)
                            + uint64_t(at) * m_bytesPerFrame;
                        if (const auto* file = fileHolding(segment, c, data))
                            want(c, file, uint64_t(data - (*file)->bytes()), uint64_t(count) * m_bytesPerFrame);
                    }
                });
        });
}

bool KRSegmentReadCache::readRun(uint32_t channel, const std::shared_ptr<VNMemoryMappedFile>& file, uint64_t offset,
    const iovec* parts, uint32_t count)
{
    Uncached& uncached = m_uncached.channels[channel];
    if (uncached.file != file) {
        uncached.close();
        uncached.file = file;
        uncached.descriptor = file->openUncached();
    }
    if (uncached.descriptor >= 0) {
        // Whole pages, the last one past the file's end where the file ends in it.
        iovec whole[kBlocksPerChannel];
        for (uint32_t k = 0; k < count; ++k) {
            const uint64_t align = VNMemoryMappedFile::kUncachedAlignment;
            whole[k] = { parts[k].iov_base, size_t((parts[k].iov_len + align - 1) / align * align) };
        }
        if (file->readUncached(uncached.descriptor, offset, whole, int(count))) {
            m_uncachedReads.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        uncached.close(); // this file is read through the cache from now on
    }
    return file->read(offset, parts, int(count));
}

KRSegmentReadCache::UncachedFiles::~UncachedFiles()
{
    for (Uncached& uncached : channels)
        uncached.close();
}

void KRSegmentReadCache::Uncached::close()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

bool KRSegmentReadCache::fill(uint32_t channel, const Wanted* wanted, uint32_t count)
{
    Block* ring = slots(channel);
    auto holds = [](const Block& slot, const Wanted& w) { return slot.keep == *w.file && slot.offset == w.offset; };
    auto isIn = [&](const Wanted& w) {
        return std::any_of(ring, ring + kBlocksPerChannel, [&](const Block& slot) { return holds(slot, w); });
    };
    // An empty block first, else one the stretch does not need; one being read, or
    // taken already, is left.
    auto take = [&]() -> Block* {
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < kBlocksPerChannel; ++i) {
                Block& slot = ring[i];
                if (pass == 0 ? bool(slot.keep)
                              : std::any_of(wanted, wanted + count, [&](const Wanted& w) { return holds(slot, w); }))
                    continue;
                uint32_t state = slot.keep ? Block::kReady : Block::kEmpty;
                if (slot.state.compare_exchange_strong(
                        state, Block::kFilling, std::memory_order_acquire, std::memory_order_relaxed))
                    return &slot;
            }
        }
        return nullptr;
    };
    bool finished = true;
    for (uint32_t first = 0; first < count;) {
        if (isIn(wanted[first])) {
            ++first;
            continue;
        }
        // Blocks that follow each other in one file come in with one read: a call into
        // the kernel costs as much as copying several pages on some machines.
        Block* run[kBlocksPerChannel];
        iovec parts[kBlocksPerChannel];
        uint32_t taken = 0;
        const VNMemoryMappedFile& file = **wanted[first].file;
        while (first + taken < count) {
            const Wanted& block = wanted[first + taken];
            if (taken > 0
                && (block.file->get() != &file || block.offset != wanted[first].offset + taken * kBlockBytes
                    || isIn(block)))
                break;
            Block* slot = take();
            if (!slot) {
                finished = false;
                break;
            }
            run[taken] = slot;
            parts[taken] = { slot->data, size_t(std::min(kBlockBytes, file.length() - block.offset)) };
            ++taken;
        }
        if (taken == 0) {
            ++first;
            continue;
        }
        const bool read = readRun(channel, *wanted[first].file, wanted[first].offset, parts, taken);
        for (uint32_t k = 0; k < taken; ++k) {
            Block& slot = *run[k];
            const Wanted& block = wanted[first + k];
            if (read) {
                slot.file = &file;
                slot.offset = block.offset;
                slot.bytes = parts[k].iov_len;
                slot.keep = *block.file;
                slot.key.store(keyOf(&file, block.offset), std::memory_order_relaxed);
                slot.state.store(Block::kReady, std::memory_order_release);
            } else { // played as silence meanwhile; the next position told tries again
                slot.file = nullptr;
                slot.keep.reset();
                slot.key.store(0, std::memory_order_relaxed);
                slot.state.store(Block::kEmpty, std::memory_order_release);
            }
        }
        first += taken;
    }
    return finished;
}
