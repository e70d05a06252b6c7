#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Sample memory owned by a unit: a fixed number of equally sized, zeroed, 64-byte
// aligned buffers, allocated on the control thread (in `initialize`) and used on
// the render thread without ever growing.

#include "AudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class VNBufferListStorage {
public:
    // Control thread. Replaces any previous memory; false when `buffers` exceeds a
    // buffer list's capacity or memory cannot be had.
    bool allocate(uint32_t buffers, size_t bytesPerBuffer);
    // Control thread.
    void release();

    uint32_t bufferCount() const { return m_buffers; }
    size_t bytesPerBuffer() const { return m_bytesPerBuffer; }
    bool empty() const { return m_buffers == 0; }
    void* buffer(uint32_t index) const { return m_memory.get() + index * m_stride; }
    float* floats(uint32_t index) const { return static_cast<float*>(buffer(index)); }

    // A list of every buffer, each one channel, claiming `bytes` bytes (at most
    // bytesPerBuffer), starting `offset` bytes in.
    AudioBufferList list(size_t bytes, size_t offset = 0) const noexcept;

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], FreeDeleter> m_memory;
    uint32_t m_buffers = 0;
    size_t m_bytesPerBuffer = 0;
    size_t m_stride = 0;
};
