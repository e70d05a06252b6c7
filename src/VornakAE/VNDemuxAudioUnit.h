#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Fan-out: one provider, any number of clients, each pulling its own
// VNDemuxConnection. The provider is rendered once per block however many clients
// listen, into a fixed ring of lines allocated in `initialize`; every connection is
// served from the ring at its own position, by pointer where its request lies in
// one line, by copy where it spans two (cycles of varying size).
//
// The ring holds kLineCount lines of up to kVNMaximumFramesPerSlice frames. Lines
// every connection has read are released; when the ring is full the oldest line
// goes even if a connection has not read it. So a connection that is never pulled
// (a muted bus fed by a send) costs neither memory nor time. When it is pulled again
// it resumes in step with the others, told by the pull's sample time: the first pull
// of a cycle reads new frames, the later pulls of the same cycle the frames the first
// one read (the skipped frames are counted). A pull without a sample time resumes at
// the oldest frame still held.
// A line holding pointers into the provider's own memory is copied into the ring
// before the provider renders again.
//
// Unit messages reaching the demux are fanned out to every connection's client.
// With fewer than two connections and the provider's channel count the demux
// steps aside and passes the pull straight through.

#include "VNAudioUnit.h"
#include "VNBufferListStorage.h"
#include "VNDemuxConnection.h"

#include <atomic>
#include <memory>
#include <vector>

// One cached block of the provider's output.
struct VNDemuxerBufferLine {
    AudioBufferList list; // one buffer per provider channel
    uint64_t start = 0; // absolute frame of the line's first frame
    uint64_t frames = 0;
    bool silent = false; // the provider flagged silence: `list` is not read
    bool borrowed = false; // `list` points into the provider's memory
};

class VNDemuxAudioUnit : public VNAudioUnit {
public:
    static constexpr uint32_t kLineCount = 4;

    VNDemuxAudioUnit() = default;
    ~VNDemuxAudioUnit() override;

    bool initialize() override;
    void uninitialize() override;
    // A pull without a connection: position and channel 0 (the metronome's tap).
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;
    VNStatus render(AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags,
        VNDemuxConnection* connection) noexcept;

    // Every connection's client, in connection order. Control thread.
    std::vector<VNAudioUnit*> clients() const;
    // The last connection's client.
    VNAudioUnit* client() const override;
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override;

    const std::vector<std::shared_ptr<VNDemuxConnection>>& connections() const { return m_connections; }
    // Provider renders and frames skipped by lagging connections since initialize. Any thread.
    uint64_t providerRenders() const { return m_providerRenders.load(std::memory_order_relaxed); }
    uint64_t skippedFrames() const { return m_skippedFrames.load(std::memory_order_relaxed); }

protected:
    std::shared_ptr<VNAudioUnit> handleAttach(VNAudioUnit* attacher) override;
    void handleDetach(VNAudioUnit* detacher) override;

private:
    VNDemuxerBufferLine& line(uint32_t k) { return m_bufferLines[(m_firstLine + k) % kLineCount]; }
    uint32_t slotOf(uint32_t k) const { return (m_firstLine + k) % kLineCount; }
    void releaseConsumedLines() noexcept;
    void keepBorrowedLines() noexcept;
    void dropOldestLine() noexcept;
    void pullLine(uint64_t frames, const AudioTimeStamp* timestamp, uint32_t flags) noexcept;
    VNStatus serve(AudioBufferList* ioData, uint64_t position, uint64_t frames, uint64_t bus, uint32_t* flags) noexcept;

    std::vector<std::shared_ptr<VNDemuxConnection>> m_connections;
    std::vector<uint64_t> m_framePositions; // per connection, sized at initialize
    VNDemuxerBufferLine m_bufferLines[kLineCount];
    VNBufferListStorage m_lineMemory[kLineCount];
    uint32_t m_firstLine = 0;
    uint32_t m_lineCount = 0;
    uint64_t m_writePosition = 0; // absolute frame after the newest cached line
    double m_lineTime = -1.0; // sample time of the pull that read the newest line; -1: none
    uint64_t m_lineRequestStart = 0; // where that pull's request started
    uint32_t m_providerChannels = 0;
    uint32_t m_bytesPerSample = 0;
    std::atomic<uint64_t> m_providerRenders { 0 };
    std::atomic<uint64_t> m_skippedFrames { 0 };
};
