/*
 * Serves many connections from one provider render by keeping a small ring of pulled lines and one
 * read position per connection. render either passes the pull straight through, or moves the
 * caller's position into what the ring holds, pulls a new line only when the request runs past the
 * newest cached frame, and then lets serve hand out pointers or copies. Before each provider pull
 * it releases fully read lines, copies borrowed lines into the demux's own memory and drops the
 * oldest line if the ring is full, in that order. initialize numbers the connections and allocates
 * the line memory; handleAttach and handleDetach keep the connection list.
 */
#include "VNDemuxAudioUnit.h"

#include <algorithm>
#include <cstring>

namespace {

// True only when every buffer has memory, so the data can be copied into or read from. An empty
// list counts as true.
bool servesPointers(const AudioBufferList& list)
{
    for (uint32_t i = 0; i < list.numberBuffers; ++i)
        if (!list.buffers[i].data)
            return false;
    return true;
}

} // namespace

VNDemuxAudioUnit::~VNDemuxAudioUnit() = default;

// A connection attaching is recorded and given the demux. Any other unit gets a new connection in
// its place and is handed that connection, or nullptr if attaching it fails.
std::shared_ptr<VNAudioUnit> VNDemuxAudioUnit::handleAttach(VNAudioUnit* attacher)
{
    auto self = std::static_pointer_cast<VNDemuxAudioUnit>(shared_from_this());
    if (auto* connection = dynamic_cast<VNDemuxConnection*>(attacher)) {
        connection->m_demux = this;
        m_connections.push_back(std::static_pointer_cast<VNDemuxConnection>(connection->shared_from_this()));
        return self;
    }
    // Any other unit gets a connection of its own, which attaches the demux.
    auto connection = std::make_shared<VNDemuxConnection>();
    connection->setClient(attacher);
    if (!connection->attach(self))
        return nullptr;
    return connection;
}

void VNDemuxAudioUnit::handleDetach(VNAudioUnit* detacher)
{
    // Removes the detaching connection by identity. Its slot in m_framePositions stays until the
    // next initialize renumbers the buses.
    m_connections.erase(
        std::remove_if(m_connections.begin(), m_connections.end(), [&](const auto& c) { return c.get() == detacher; }),
        m_connections.end());
    VNAudioUnit::handleDetach(detacher);
}

std::vector<VNAudioUnit*> VNDemuxAudioUnit::clients() const
{
    std::vector<VNAudioUnit*> result;
    result.reserve(m_connections.size());
    for (const auto& connection : m_connections)
        result.push_back(connection->client());
    return result;
}

VNAudioUnit* VNDemuxAudioUnit::client() const
{
    // Null when no connection is attached.
    return m_connections.empty() ? nullptr : m_connections.back()->client();
}

bool VNDemuxAudioUnit::initialize()
{
    // A second initialize leaves the ring and the positions untouched.
    if (initialized())
        return VNAudioUnit::initialize();
    if (!VNAudioUnit::initialize())
        return false;
    // Bus numbers follow list order, so the i-th connection reads m_framePositions[i].
    for (size_t i = 0; i < m_connections.size(); ++i)
        m_connections[i]->setBus(i);
    // At least one slot, so a pull without a connection (index 0) is valid even with no
    // connections.
    m_framePositions.assign(std::max<size_t>(m_connections.size(), 1), 0);
    m_firstLine = m_lineCount = 0;
    m_writePosition = 0;
    m_lineTime = -1.0;
    m_lineRequestStart = 0;
    m_providerRenders = 0;
    m_skippedFrames = 0;
    m_providerChannels = 0;
    if (m_provider) {
        const StreamDescription& format = *m_provider->outputStreamFormat();
        const uint32_t channels = format.channelsPerFrame;
        // Lines are read one channel per buffer, so only mono or non-interleaved layouts are
        // taken. For these, bytesPerFrame is the size of one channel's sample.
        const bool layoutOk = channels >= 1 && channels <= AudioBufferList::kMaxBuffers
            && (format.isNonInterleaved() || channels == 1) && format.bytesPerFrame > 0;
        bool allocated = layoutOk;
        // Each of the kLineCount slots gets one buffer per channel, sized for a full slice.
        for (auto& memory : m_lineMemory)
            allocated = allocated && memory.allocate(channels, kVNMaximumFramesPerSlice * format.bytesPerFrame);
        if (!allocated) {
            m_initialized = false;
            return false;
        }
        m_providerChannels = channels;
        m_bytesPerSample = format.bytesPerFrame;
    }
    return true;
}

void VNDemuxAudioUnit::uninitialize()
{
    // Only the line bookkeeping is cleared here; positions and counters are reset by the next
    // initialize.
    if (initialized())
        m_firstLine = m_lineCount = 0;
    VNAudioUnit::uninitialize();
}

VNStatus VNDemuxAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    return render(ioData, frames, timestamp, flags, nullptr);
}

VNStatus VNDemuxAudioUnit::render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
    uint32_t* flags, VNDemuxConnection* connection) noexcept
{
    if (!m_provider) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    // One listener at the provider's width: nothing to share, pass the pull through.
    if (m_connections.size() < 2
        && m_provider->outputStreamFormat()->channelsPerFrame == outputStreamFormat()->channelsPerFrame)
        return pull(*m_provider, ioData, frames, timestamp, flags);

    // Reached only by the shared path, which needs the ring that initialize allocated.
    if (!initialized() || m_providerChannels == 0)
        return kVNAudioUnitErr_Uninitialized;
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    const uint64_t index = connection ? connection->bus() : 0;
    if (index >= m_framePositions.size())
        return kVNAudioUnitErr_Uninitialized; // attached after initialize: not numbered yet

    uint64_t position = m_framePositions[index];
    // A connection that was not pulled for some cycles (a muted bus fed by a send)
    // comes back in step: the first request of a cycle starts where the lines end, the
    // others where that first one started. Without a sample time it resumes at the
    // oldest frame still held.
    uint64_t present = m_lineCount ? line(0).start : m_writePosition;
    const bool timed = timestamp && (timestamp->flags & kAudioTimeStampSampleTimeValid);
    if (timed)
        present = timestamp->sampleTime == m_lineTime ? m_lineRequestStart : m_writePosition;
    if (position < present) {
        m_skippedFrames.fetch_add(present - position, std::memory_order_relaxed);
        position = present;
    }
    // Positions never pass m_writePosition, so a new line needs at most `frames` frames and fits
    // the slice-sized line memory.
    if (position + frames > m_writePosition) {
        // Release first, then copy borrowed lines before the provider renders again and may
        // overwrite what they point to. Only then drop a line if all kLineCount are still held.
        releaseConsumedLines();
        keepBorrowedLines();
        if (m_lineCount == kLineCount)
            dropOldestLine();
        // Dropping a line can leave this position behind the oldest frame still held. It moves up,
        // and the gap counts as skipped.
        const uint64_t held = m_lineCount ? line(0).start : m_writePosition;
        if (position < held) {
            m_skippedFrames.fetch_add(held - position, std::memory_order_relaxed);
            position = held;
        }
        if (position + frames > m_writePosition) {
            // The line starts at m_writePosition, so the ring stays contiguous. Lines differ in
            // size when cycles do.
            pullLine(position + frames - m_writePosition, timestamp, *flags);
            m_lineTime = timed ? timestamp->sampleTime : -1.0;
            m_lineRequestStart = position;
        }
    }
    const VNStatus status = serve(ioData, position, frames, connection ? connection->bus() : 0, flags);
    // A failed serve leaves the position where it was, so the same frames are asked for again.
    if (status == 0)
        m_framePositions[index] = position + frames;
    return status;
}

void VNDemuxAudioUnit::releaseConsumedLines() noexcept
{
    // The slowest connection decides; a connection that lags keeps lines held until the ring
    // fills.
    const uint64_t slowest = *std::min_element(m_framePositions.begin(), m_framePositions.end());
    while (m_lineCount && line(0).start + line(0).frames <= slowest)
        dropOldestLine();
}

void VNDemuxAudioUnit::keepBorrowedLines() noexcept
{
    for (uint32_t k = 0; k < m_lineCount; ++k) {
        VNDemuxerBufferLine& cached = line(k);
        if (!cached.borrowed)
            continue;
        const VNBufferListStorage& memory = m_lineMemory[slotOf(k)];
        for (uint32_t c = 0; c < cached.list.numberBuffers; ++c) {
            std::memmove(memory.buffer(c), cached.list.buffers[c].data, cached.frames * m_bytesPerSample);
            cached.list.buffers[c].data = memory.buffer(c);
        }
        cached.borrowed = false;
    }
}

void VNDemuxAudioUnit::dropOldestLine() noexcept
{
    // Only the ring index and the count change; the slot's memory is reused by the next pullLine.
    m_firstLine = (m_firstLine + 1) % kLineCount;
    --m_lineCount;
}

void VNDemuxAudioUnit::pullLine(uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags) noexcept
{
    // The slot just past the newest line. The callers drop a line first when all kLineCount are
    // held.
    const uint32_t slot = slotOf(m_lineCount);
    const VNBufferListStorage& memory = m_lineMemory[slot];
    VNDemuxerBufferLine& pulled = m_bufferLines[slot];
    // flags is a copy, so the provider's silence flag lands in pulled.silent and never in the
    // caller's flags.
    pulled.list = memory.list(frames * m_bytesPerSample);
    pulled.start = m_writePosition;
    pulled.frames = frames;
    const VNStatus status = pull(*m_provider, &pulled.list, frames, timestamp, &flags);
    m_providerRenders.fetch_add(1, std::memory_order_relaxed);
    // A failed render is served as silence rather than as whatever the memory held.
    pulled.silent = status != 0 || (flags & kAudioUnitRenderAction_OutputIsSilence) || !servesPointers(pulled.list);
    pulled.borrowed = false;
    if (!pulled.silent)
        for (uint32_t c = 0; c < pulled.list.numberBuffers; ++c)
            pulled.borrowed = pulled.borrowed || pulled.list.buffers[c].data != memory.buffer(c);
    ++m_lineCount;
    m_writePosition += frames;
}

VNStatus VNDemuxAudioUnit::serve(
    AudioBufferList* ioData, uint64_t position, uint64_t frames, uint64_t bus, uint32_t* flags) noexcept
{
    // Buffer i takes channel i; a single buffer takes channel `bus` (a stereo
    // signal split into one mono connection per channel, in attach order).
    auto channelFor = [&](uint32_t buffer) -> uint32_t {
        // Example: a stereo provider feeding two mono connections: bus 1 asks with one buffer and
        // gets channel 1. A wanted channel the provider lacks falls back to channel 0.
        const uint64_t wanted = ioData->numberBuffers == 1 ? bus : buffer;
        return wanted < m_providerChannels ? uint32_t(wanted) : 0;
    };
    uint32_t k = 0;
    // Skips the lines that end at or before `position`, finding the line that holds the first
    // requested frame.
    while (k < m_lineCount && position >= line(k).start + line(k).frames)
        ++k;
    if (frames == 0)
        return 0;
    if (k == m_lineCount)
        return kVNAudioUnitErr_TooManyFramesToProcess;

    const VNDemuxerBufferLine& first = line(k);
    const uint64_t offset = position - first.start;
    // When the request lies in one line, the caller's buffers are repointed into the ring and
    // nothing is copied, so they are valid only until the ring changes.
    if (offset + frames <= first.frames) {
        if (first.silent) {
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
            return 0;
        }
        for (uint32_t b = 0; b < ioData->numberBuffers; ++b)
            ioData->buffers[b].data
                = static_cast<uint8_t*>(first.list.buffers[channelFor(b)].data) + offset * m_bytesPerSample;
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
        return 0;
    }

    // The request spans lines: copy into the caller's memory.
    bool allSilent = true;
    // Looks at every held line from k on, even those past the request.
    for (uint32_t j = k; j < m_lineCount; ++j)
        allSilent = allSilent && line(j).silent;
    if (allSilent) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    // Copying needs the caller's own memory; a caller that passed null pointers can be served only
    // within one line.
    if (!servesPointers(*ioData))
        return kVNAudioUnitErr_TooManyFramesToProcess;
    uint64_t done = 0;
    for (uint32_t j = k; j < m_lineCount && done < frames; ++j) {
        const VNDemuxerBufferLine& source = line(j);
        const uint64_t from = position + done - source.start;
        const uint64_t count = std::min(frames - done, source.frames - from);
        for (uint32_t b = 0; b < ioData->numberBuffers; ++b) {
            auto* out = static_cast<uint8_t*>(ioData->buffers[b].data) + done * m_bytesPerSample;
            if (source.silent)
                std::memset(out, 0, count * m_bytesPerSample);
            else
                std::memcpy(out,
                    static_cast<const uint8_t*>(source.list.buffers[channelFor(b)].data) + from * m_bytesPerSample,
                    count * m_bytesPerSample);
        }
        done += count;
    }
    *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
    // Fewer frames than asked means the ring no longer held them all.
    return done == frames ? 0 : kVNAudioUnitErr_TooManyFramesToProcess;
}

VNStatus VNDemuxAudioUnit::processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit*)
{
    // The walk is the one this message's sender started; it records which clients were already
    // reached.
    MessageWalk* walk = currentWalk(sender, message);
    VN_ASSERT(walk != nullptr);
    for (const auto& connection : m_connections) {
        VNAudioUnit* target = connection->client();
        // Skips a null client and any client that markVisited returns false for. The first nonzero
        // status stops the fan-out and is returned.
        if (!target || !markVisited(walk, target))
            continue;
        if (VNStatus status = target->processMessage(message, argument, sender, this))
            return status;
    }
    return 0;
}
