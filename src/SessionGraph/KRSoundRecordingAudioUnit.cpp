/*
 * Records a track's input from the real-time render thread into a chain of segments made in
 * advance, so that the render thread neither allocates nor waits for pages. A fixed array of
 * kMaxSegments slots is filled by prepareSegments under m_prepareMutex, up to index m_prepared,
 * and handed out by beginSegment on the render thread, up to index m_begun. Both counters only
 * grow until releaseSegments, and the slots below m_begun hold the take. One shared helper thread
 * calls prepareAhead on every running recorder; it makes the next segment before the current one
 * fills and faults pages in ahead of the write position. Enable and seek commands are prepared on
 * the control thread and applied at the start of render.
 */
#include "KRSoundRecordingAudioUnit.h"

#include "KRMutableAudioSegment.h"
#include "KRSoundTrack.h"
#include "Log.h"
#include "ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A segment and the timeline second it starts at. location is atomic because the render thread
// sets it while recordedAudioSegments reads it on another thread.
struct KRSoundRecordingAudioUnit::Slot {
    std::shared_ptr<KRMutableAudioSegment> segment;
    std::atomic<double> location { 0 };
};

namespace {

// Seconds of audio the helper faults in ahead of the write position, and at the start
// of every segment it prepares.
constexpr double kFaultAhead = 2.0;

// Faults the pages of [from, to) of a mapping in for writing without changing a byte,
// so the render thread's first writes there find the pages in place.
void faultInForWriting(uint8_t* base, uint64_t length, uint64_t from, uint64_t to)
{
    // The page size is read once; every call shares it.
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    to = std::min(to, length);
    if (!base || from >= to)
        return;
    // Rounded down to a page boundary, since madvise needs an aligned address: with 4096-byte
    // pages, from 5000 gives start 4096.
    const uint64_t start = from / page * page;
    if (madvise(base + start, to - start, MADV_POPULATE_WRITE) == 0)
        return;
    // Older kernels: reading maps each page; the first write then only marks it dirty.
    for (uint64_t offset = start; offset < to; offset += page)
        (void)*static_cast<volatile uint8_t*>(base + offset);
}

void faultInSegment(KRMutableAudioSegment& segment, uint64_t from, uint64_t to)
{
    for (const auto& file : segment.channelMapFiles())
        faultInForWriting(file->mutableBytes(), file->length(), kKRWaveHeaderSize + from, kKRWaveHeaderSize + to);
}

} // namespace

// One helper thread for every running sound recorder: it prepares each recorder's next
// segment well before a roll and faults pages in ahead of the write position. The render
// thread wakes it after taking a segment; otherwise it looks every 50 ms.
class KRRecordingSegmentPreparer {
public:
    static KRRecordingSegmentPreparer& shared()
    {
        // Made on first use and destroyed at exit, where its destructor stops and joins the
        // thread.
        static KRRecordingSegmentPreparer preparer;
        return preparer;
    }

    void add(KRSoundRecordingAudioUnit* recorder)
    {
        {
            std::lock_guard lock(m_mutex);
            // A recorder added twice is listed once. The thread starts with the first add and
            // keeps running until the process exits.
            if (std::find(m_recorders.begin(), m_recorders.end(), recorder) == m_recorders.end())
                m_recorders.push_back(recorder);
            if (!m_thread.joinable()) {
                m_thread = std::thread([this] {
                    nameCurrentThread("KRRecorderPrep");
                    run();
                });
            }
        }
        // Woken after the lock is released, so the new recorder is served right away instead of at
        // the next 50 ms look.
        wake();
    }

    // Returns once the helper no longer works for the recorder.
    void remove(KRSoundRecordingAudioUnit* recorder)
    {
        // run holds this same mutex while calling prepareAhead, so taking it here waits out any
        // round already in progress.
        std::lock_guard lock(m_mutex);
        m_recorders.erase(std::remove(m_recorders.begin(), m_recorders.end(), recorder), m_recorders.end());
    }

    bool serves(const KRSoundRecordingAudioUnit* recorder)
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_recorders.begin(), m_recorders.end(), recorder) != m_recorders.end();
    }

    // Any thread, the render thread included: never blocks, never allocates.
    void wake() noexcept { sem_post(&m_wake); }

private:
    // The semaphore is private to the process and starts at zero, so the first wait lasts until a
    // post or the timeout.
    KRRecordingSegmentPreparer() { sem_init(&m_wake, 0, 0); }
    ~KRRecordingSegmentPreparer()
    {
        {
            std::lock_guard lock(m_mutex);
            // m_quit is set under the mutex, and the post then cuts the helper's current wait
            // short so the join does not wait out the timeout.
            m_quit = true;
        }
        wake();
        if (m_thread.joinable())
            m_thread.join();
        sem_destroy(&m_wake);
    }

    void run()
    {
        for (;;) {
            timespec until {};
            // sem_timedwait takes an absolute CLOCK_REALTIME deadline. Adding 50 ms carries into
            // seconds: tv_nsec 980,000,000 becomes 1,030,000,000, so tv_sec gains one and tv_nsec
            // becomes 30,000,000.
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 50'000'000;
            if (until.tv_nsec >= 1'000'000'000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1'000'000'000;
            }
            // Only an interrupted wait is retried. A timeout ends the wait just as a post does,
            // and the round runs either way.
            while (sem_timedwait(&m_wake, &until) != 0 && errno == EINTR) { }
            while (sem_trywait(&m_wake) == 0) { } // one round serves every wake so far
            std::lock_guard lock(m_mutex);
            if (m_quit)
                return;
            // Runs under the preparer's lock, which is why remove can promise the helper is done
            // with a recorder.
            for (KRSoundRecordingAudioUnit* recorder : m_recorders)
                recorder->prepareAhead();
        }
    }

    std::mutex m_mutex;
    std::vector<KRSoundRecordingAudioUnit*> m_recorders;
    std::thread m_thread;
    sem_t m_wake;
    bool m_quit = false;
};

KRSoundRecordingAudioUnit::KRSoundRecordingAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : KRRecordingAudioUnit(std::move(track))
    , m_slots(new Slot[kMaxSegments])
{
}

KRSoundRecordingAudioUnit::~KRSoundRecordingAudioUnit()
{
    // Without this the helper could go on calling prepareAhead on a destroyed recorder.
    if (m_registeredWithPreparer)
        KRRecordingSegmentPreparer::shared().remove(this);
}

uint32_t KRSoundRecordingAudioUnit::bytesPerFrame() const { return m_outputStreamFormat.bytesPerFrame; }

bool KRSoundRecordingAudioUnit::initialize()
{
    // Each initialize starts a fresh take with its lost-cycle count cleared. The silence buffer
    // holds the largest slice at one byte per frame or more, for example kVNMaximumFramesPerSlice
    // × 4 zero bytes for 4-byte frames.
    releaseSegments();
    m_lostCycles.store(0, std::memory_order_relaxed);
    m_silence.assign(kVNMaximumFramesPerSlice * std::max<uint32_t>(bytesPerFrame(), 1), 0);
    return KRRecordingAudioUnit::initialize();
}

void KRSoundRecordingAudioUnit::uninitialize()
{
    KRRecordingAudioUnit::uninitialize();
    std::lock_guard lock(m_prepareMutex);
    // The begun segments, which make up the take, stay. Those prepared but never begun are
    // dropped, and m_prepared falls back to m_begun.
    const uint32_t begun = m_begun.load(std::memory_order_acquire);
    for (uint32_t i = begun; i < m_prepared.load(std::memory_order_relaxed); ++i)
        m_slots[i].segment.reset();
    m_prepared.store(begun, std::memory_order_release);
}

void KRSoundRecordingAudioUnit::releaseSegments()
{
    std::lock_guard lock(m_prepareMutex);
    for (uint32_t i = 0; i < m_prepared.load(std::memory_order_relaxed); ++i)
        m_slots[i].segment.reset();
    m_begun.store(0, std::memory_order_release);
    m_prepared.store(0, std::memory_order_release);
    m_current = nullptr;
    // The UINT32_MAX marker matches no segment index, so the next prepareAhead starts faulting
    // again from the first begun segment.
    m_faultedSegment = UINT32_MAX;
    m_faultedUpTo = 0;
}

bool KRSoundRecordingAudioUnit::start()
{
    if (!KRRecordingAudioUnit::start())
        return false;
    // Nothing renders until the device starts after the graph, so this thread begins it.
    if (m_recording.load(std::memory_order_relaxed)) {
        prepareSegments(1);
        if (!beginSegment(currentPosition()))
            m_current = nullptr;
    }
    // Registered only after the first segment is begun, so the helper's first round finds m_begun
    // already set.
    KRRecordingSegmentPreparer::shared().add(this);
    m_registeredWithPreparer = true;
    return true;
}

void KRSoundRecordingAudioUnit::stop()
{
    if (m_registeredWithPreparer) {
        // Unregistered before the base stop. Because remove waits out a round in progress, no
        // prepareAhead runs after this line.
        KRRecordingSegmentPreparer::shared().remove(this);
        m_registeredWithPreparer = false;
    }
    KRRecordingAudioUnit::stop();
    // Reported on every stop; the count is cleared only by initialize.
    if (const uint64_t lost = m_lostCycles.load(std::memory_order_relaxed))
        logLine("%s: %llu cycles of input could not be recorded", description().c_str(),
            static_cast<unsigned long long>(lost));
}

void KRSoundRecordingAudioUnit::prepareForCommand(const Command& command)
{
    // Each pending command may begin a segment, so one is readied per command plus one more: with
    // two commands pending, segments are made until three are prepared beyond m_begun.
    if (command.kind == CommandKind::Enable || (command.kind == CommandKind::Seek && recordEnabled()))
        prepareSegments(1 + pendingCommands());
}

void KRSoundRecordingAudioUnit::prepareSegments(uint32_t count)
{
    std::lock_guard lock(m_prepareMutex);
    // Stops silently at kMaxSegments. A segment that cannot be created is logged and ends the
    // loop, leaving fewer ready than asked.
    while (m_prepared.load(std::memory_order_relaxed) - m_begun.load(std::memory_order_acquire) < count) {
        const uint32_t index = m_prepared.load(std::memory_order_relaxed);
        if (index >= kMaxSegments)
            return;
        Error error;
        // The owner carries the track's name and type, or an empty name and type 0 when there is
        // no track.
        const KRTakeOwner owner { track() ? std::string_view(track()->name()) : std::string_view(),
            track() ? track()->type() : 0 };
        auto segment
            = KRMutableAudioSegment::create(kSegmentCapacity, m_outputStreamFormat, &error, owner, m_takePlace);
        if (!segment) {
            logLine("%s: no segment to record into: %s", description().c_str(), error.description.c_str());
            return;
        }
        const double bytesPerSecond = double(bytesPerFrame()) * m_outputStreamFormat.sampleRate;
        // The first kFaultAhead seconds are faulted in before the slot is published. For 48 kHz
        // stereo float (8 bytes a frame) that is 384,000 bytes a second, so 768,000 bytes.
        faultInSegment(*segment, 0, uint64_t(kFaultAhead * bytesPerSecond));
        m_slots[index].segment = std::move(segment);
        m_slots[index].location.store(0, std::memory_order_relaxed);
        // The release store publishes the slot's contents to the acquire load in beginSegment.
        m_prepared.store(index + 1, std::memory_order_release);
    }
}

void KRSoundRecordingAudioUnit::prepareAhead()
{
    if (!m_recording.load(std::memory_order_acquire))
        return;
    const uint32_t begun = m_begun.load(std::memory_order_acquire);
    const double bytesPerSecond = double(bytesPerFrame()) * m_outputStreamFormat.sampleRate;
    // With nothing begun yet, or a format with no byte rate, the helper only keeps segments ready.
    if (begun == 0 || !(bytesPerSecond > 0)) {
        prepareSegments(1 + pendingCommands());
        return;
    }
    std::shared_ptr<KRMutableAudioSegment> current;
    {
        std::lock_guard lock(m_prepareMutex);
        // The shared_ptr is copied under the lock, so uninitialize or releaseSegments cannot free
        // the segment while it is being faulted.
        current = m_slots[begun - 1].segment;
    }
    const uint64_t written = current->dataSize();
    // The next segment is prepared once the current one holds at least kSegmentCapacity -
    // kPrepareLead seconds, the same test awaitsNextSegment uses.
    if (double(written) / bytesPerSecond >= kSegmentCapacity - kPrepareLead)
        prepareSegments(1 + pendingCommands());
    // Faulting progress belongs to one segment; when the render thread has moved on to a new one,
    // progress restarts at zero.
    if (m_faultedSegment != begun - 1) {
        m_faultedSegment = begun - 1;
        m_faultedUpTo = 0;
    }
    // Faults only what is new, from max(written, faulted) up to written + 2 s. With written
    // 1,000,000, faulted 1,500,000 and 384,000 bytes a second, it faults 1,500,000 up to
    // 1,768,000.
    const uint64_t ahead = written + uint64_t(kFaultAhead * bytesPerSecond);
    if (ahead > m_faultedUpTo) {
        faultInSegment(*current, std::max(written, m_faultedUpTo), ahead);
        m_faultedUpTo = ahead;
    }
    // Called on every round, whether or not new pages were faulted.
    current->flushRecorded();
}

bool KRSoundRecordingAudioUnit::servedByPreparer() const { return KRRecordingSegmentPreparer::shared().serves(this); }

bool KRSoundRecordingAudioUnit::isNextSegmentReady() const
{
    return m_prepared.load(std::memory_order_acquire) > m_begun.load(std::memory_order_acquire);
}

bool KRSoundRecordingAudioUnit::awaitsNextSegment() const
{
    // True while recording with no spare segment, when either nothing is begun yet or the current
    // segment has reached the point where prepareAhead makes the next one.
    if (!m_recording.load(std::memory_order_acquire) || isNextSegmentReady())
        return false;
    const uint32_t begun = m_begun.load(std::memory_order_acquire);
    if (begun == 0)
        return true;
    const double bytesPerSecond = double(bytesPerFrame()) * m_outputStreamFormat.sampleRate;
    const KRMutableAudioSegment* current = m_slots[begun - 1].segment.get();
    return bytesPerSecond > 0 && double(current->dataSize()) / bytesPerSecond >= kSegmentCapacity - kPrepareLead;
}

bool KRSoundRecordingAudioUnit::beginSegment(double location) noexcept
{
    // Never allocates, so it fails when no prepared slot is left. m_begun is published with
    // release only after the slot's location and journal are set, and the helper is then woken to
    // prepare the segment after it.
    const uint32_t index = m_begun.load(std::memory_order_relaxed);
    if (index >= m_prepared.load(std::memory_order_acquire))
        return false;
    m_slots[index].location.store(location, std::memory_order_relaxed);
    m_current = m_slots[index].segment.get();
    m_current->journalBegin(location);
    m_begun.store(index + 1, std::memory_order_release);
    KRRecordingSegmentPreparer::shared().wake();
    return true;
}

void KRSoundRecordingAudioUnit::applyEnable(bool enabled) noexcept
{
    // Disabling only clears the flag: the current segment stays as it is, and render stops
    // appending to it.
    if (!enabled) {
        m_recording.store(false, std::memory_order_release);
        return;
    }
    // exchange returns the flag's previous value, so enabling while already recording does
    // nothing.
    if (m_recording.exchange(true, std::memory_order_acq_rel))
        return;
    // Stopped, start() begins the segment at the position the transport starts from.
    if (running() && !beginSegment(currentPosition()))
        m_current = nullptr;
}

void KRSoundRecordingAudioUnit::applySeek(double seconds) noexcept
{
    storePosition(seconds);
    if (!m_recording.load(std::memory_order_relaxed))
        return;
    const uint32_t begun = m_begun.load(std::memory_order_relaxed);
    // A seek before any byte is written moves the current segment's start instead of spending a
    // new segment.
    if (m_current && m_current->dataSize() == 0 && begun > 0) {
        m_slots[begun - 1].location.store(seconds, std::memory_order_relaxed);
        m_current->journalBegin(seconds);
        return;
    }
    if (m_current && !beginSegment(seconds))
        m_current = nullptr; // never into the old take at a new place; begun when one is ready
}

VNStatus KRSoundRecordingAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    // Keeps bytes within m_silence, which is sized for the largest slice.
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    // Commands are applied before the pull, so an enable or a seek takes effect in this same
    // cycle.
    applyPendingCommands();

    const uint32_t bpf = bytesPerFrame();
    const uint32_t bytes = uint32_t(frames) * bpf;
    VNStatus status = 0;
    bool silent = true;
    if (m_provider) {
        status = pull(*m_provider, ioData, frames, timestamp, flags);
        // A failed pull or a silence flag makes the cycle record zeros instead of whatever is in
        // the buffers.
        silent = status != 0 || (*flags & kAudioUnitRenderAction_OutputIsSilence);
    } else {
        for (uint32_t c = 0; c < ioData->numberBuffers; ++c)
            if (ioData->buffers[c].data)
                std::memset(ioData->buffers[c].data, 0, std::min(ioData->buffers[c].dataByteSize, bytes));
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    }

    const double rate = m_outputStreamFormat.sampleRate;
    if (m_recording.load(std::memory_order_relaxed) && frames > 0 && bpf > 0 && rate > 0) {
        if (!m_current)
            beginSegment(currentPosition());
        if (KRMutableAudioSegment* segment = m_current) {
            const uint32_t size = segment->dataSize();
            const uint64_t recordedFrames = size / bpf;
            const bool fits = uint64_t(size) + bytes <= segment->capacity();
            // Rolls to the next segment after kRollDuration seconds, or when this cycle would not
            // fit. The new segment starts where the old one ends: a start at 10.0 s plus 96,000
            // frames at 48 kHz gives 12.0 s.
            if (double(recordedFrames) / rate >= kRollDuration || !fits) {
                const uint32_t begun = m_begun.load(std::memory_order_relaxed);
                const double end
                    = m_slots[begun - 1].location.load(std::memory_order_relaxed) + double(recordedFrames) / rate;
                beginSegment(end); // when none is prepared, the old segment goes on while it has room
            }
            AudioBufferList samples;
            const uint32_t channels
                = std::min<uint32_t>(m_outputStreamFormat.channelsPerFrame, AudioBufferList::kMaxBuffers);
            samples.numberBuffers = channels;
            for (uint32_t c = 0; c < channels; ++c) {
                // Channels beyond the input's buffers, and null buffers, record silence. Each
                // buffer is given bytes = frames × bpf.
                void* data = silent || c >= ioData->numberBuffers ? m_silence.data() : ioData->buffers[c].data;
                samples.buffers[c] = { 1, bytes, data ? data : m_silence.data() };
            }
            if (!m_current->appendSamples(samples))
                m_lostCycles.fetch_add(1, std::memory_order_relaxed);
        } else {
            // No segment to write into, so the whole cycle is counted as lost.
            m_lostCycles.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The position advances every cycle, recording or not.
    advancePosition(frames, rate);
    return status;
}

std::vector<std::shared_ptr<KRMutableAudioSegment>> KRSoundRecordingAudioUnit::recordedAudioSegments()
{
    const uint32_t begun = m_begun.load(std::memory_order_acquire);
    std::vector<std::shared_ptr<KRMutableAudioSegment>> segments;
    segments.reserve(begun);
    for (uint32_t i = 0; i < begun; ++i) {
        const auto& segment = m_slots[i].segment;
        const double location = m_slots[i].location.load(std::memory_order_relaxed);
        // Syncs each segment's range start to the second stored in its slot, which a seek may have
        // moved, and sets the range length to 0. Segments come back in the order they were begun.
        if (segment->range().location != location)
            segment->setRange({ location, 0 });
        segments.push_back(segment);
    }
    return segments;
}

std::vector<std::shared_ptr<KRTrackSegment>> KRSoundRecordingAudioUnit::recordedSegments()
{
    // The same segments as shared pointers to their base type.
    auto audio = recordedAudioSegments();
    return { audio.begin(), audio.end() };
}
