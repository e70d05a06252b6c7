#include "VNOutputMixSource.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<VNOutputMixSource*> g_source { nullptr };
// Device threads inside a source: counted before the pointer is read, so once the
// pointer is swapped and the count is seen at zero, no thread can still use the old one.
std::atomic<int> g_users { 0 };

} // namespace

void VNSetOutputMixSource(VNOutputMixSource* source)
{
    g_source.store(source, std::memory_order_seq_cst);
    while (g_users.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

void VNMixOutputSource(float* const* output, uint32_t channels, uint32_t frames, double sampleRate) noexcept
{
    g_users.fetch_add(1, std::memory_order_seq_cst);
    if (VNOutputMixSource* source = g_source.load(std::memory_order_seq_cst))
        source->mixInto(output, channels, frames, sampleRate);
    g_users.fetch_sub(1, std::memory_order_seq_cst);
}
