/*
 * Reads and sets the default sink's volume through PulseSinkExchange, unless a test override is
 * installed under g_overrideMutex, in which case its functions answer instead. The setter passes
 * written() a pair made of its result flag and the exchange, so the server's completion callback
 * can record success and finish the exchange.
 */
#include "SystemVolume.h"

#include "PulseSinkExchange.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

std::mutex g_overrideMutex;
SystemVolume::Override g_override;

void written(pa_context*, int success, void* userdata)
{
    auto* result = static_cast<std::pair<bool*, PulseSinkExchange*>*>(userdata);
    *result->first = success != 0;
    result->second->finish();
}

} // namespace

std::optional<float> SystemVolume::outputVolume()
{
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        if (g_override.read)
            return g_override.read();
    }
    std::optional<float> volume;
    PulseSinkExchange::run([&](pa_context*, const pa_sink_info* sink, PulseSinkExchange&) {
        if (sink)
            volume = float(pa_cvolume_avg(&sink->volume)) / float(PA_VOLUME_NORM);
        return true;
    });
    return volume;
}

bool SystemVolume::setOutputVolume(float volume)
{
    // For example, 1.3 becomes 1.0 and -0.2 becomes 0.0 before either path sees it.
    volume = std::clamp(volume, 0.0f, 1.0f);
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        if (g_override.write)
            return g_override.write(volume);
    }
    bool done = false;
    std::pair<bool*, PulseSinkExchange*> result { &done, nullptr };
    PulseSinkExchange::run([&](pa_context* context, const pa_sink_info* sink, PulseSinkExchange& exchange) {
        if (!sink)
            return true;
        pa_cvolume levels;
        // For example, 0.5 becomes lround(0.5 × 65536) = 32768 on every channel the sink has.
        pa_cvolume_set(&levels, sink->volume.channels, pa_volume_t(std::lround(volume * PA_VOLUME_NORM)));
        result.second = &exchange;
        pa_operation* op = pa_context_set_sink_volume_by_index(context, sink->index, &levels, written, &result);
        // When the request cannot be sent, the lambda returns true and done stays false; otherwise
        // it returns false, leaving written() to finish the exchange.
        if (!op)
            return true;
        pa_operation_unref(op);
        return false;
    });
    return done;
}

void SystemVolume::setOverride(Override answer)
{
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_override = std::move(answer);
}
