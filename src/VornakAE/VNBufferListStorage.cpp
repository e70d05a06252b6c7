/*
 * Owns one block of zeroed, 64-byte aligned memory split into equal buffers spaced a stride apart,
 * and hands out AudioBufferList views of it. allocate always releases first, so a refused or
 * failed allocate leaves the storage empty.
 */
#include "VNBufferListStorage.h"

#include <cstdlib>
#include <cstring>

void VNBufferListStorage::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

bool VNBufferListStorage::allocate(uint32_t buffers, size_t bytesPerBuffer)
{
    release();
    if (buffers > AudioBufferList::kMaxBuffers)
        return false;
    constexpr size_t kAlignment = 64;
    // Rounds each buffer up to a multiple of 64 bytes so every buffer starts aligned; 100 bytes
    // gives a stride of 128. The total is then a multiple of the alignment, as aligned_alloc
    // requires.
    const size_t stride = (bytesPerBuffer + kAlignment - 1) / kAlignment * kAlignment;
    const size_t total = stride * buffers;
    // Zero buffers or zero bytes succeed with no memory, and the buffer count stays 0.
    if (total == 0)
        return true;
    void* memory = std::aligned_alloc(kAlignment, total);
    if (!memory)
        return false;
    std::memset(memory, 0, total);
    m_memory.reset(static_cast<uint8_t*>(memory));
    m_buffers = buffers;
    m_bytesPerBuffer = bytesPerBuffer;
    m_stride = stride;
    return true;
}

void VNBufferListStorage::release()
{
    m_memory.reset();
    m_buffers = 0;
    m_bytesPerBuffer = 0;
    m_stride = 0;
}

AudioBufferList VNBufferListStorage::list(size_t bytes, size_t offset) const noexcept
{
    AudioBufferList result;
    result.numberBuffers = m_buffers;
    for (uint32_t i = 0; i < m_buffers; ++i)
        result.buffers[i] = { 1, uint32_t(bytes), static_cast<uint8_t*>(buffer(i)) + offset };
    return result;
}
