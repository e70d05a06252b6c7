#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A source that plays a buffer of samples owned by its caller (a sampler voice):
// from a start point inside a render cycle to the end of the buffer, then idle.
//
// Threads: setAudioBuffer, startAtPositionOffset and stopAtPositionOffset are
// called on the render thread by the sampler as it plays notes (commands from
// other threads reach the sampler through its queue), so the render path takes no
// lock. `running` is atomic so the control thread may read it; `stop` is called
// only while the graph is stopped. The caller's sample memory must outlive the
// playing.

#include "VNAudioUnit.h"

#include <atomic>
#include <cstdint>

class VNBufferInputAudioUnit : public VNAudioUnit {
public:
    static constexpr uint32_t kNoStopPosition = 0xFFFFFFFF;

    // Installs a buffer (its descriptors are copied, not its samples). Refused while playing.
    bool setAudioBuffer(const AudioBufferList* bufferList, uint32_t frames, bool loops);
    // Starts playing `offset` frames into the next render cycle, unless playing already.
    void startAtPositionOffset(uint32_t offset);
    // Records a stop position `offset` frames ahead. Playing still runs to the end of
    // the buffer; cycles reaching past the position copy instead of handing out pointers.
    void stopAtPositionOffset(uint32_t offset);
    void stop() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    bool running() const override { return m_running.load(std::memory_order_acquire); }
    void setRunning(bool running) { m_running.store(running, std::memory_order_release); }
    const AudioBufferList* bufferList() const { return &m_bufferList; }
    uint32_t frames() const { return m_frames; }
    bool loops() const { return m_loops; }

private:
    AudioBufferList m_bufferList {};
    uint32_t m_frames = 0;
    uint32_t m_startPosition = 0;
    uint32_t m_stopPosition = kNoStopPosition;
    uint32_t m_framePosition = 0;
    bool m_loops = false;
    std::atomic<bool> m_running { false };
};
