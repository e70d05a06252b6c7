/*
 * Reports whether the default output's active port is headphones. A test override, when one is
 * set, answers instead of the server; otherwise each call asks the server afresh through
 * PulseSinkExchange. A port counts by its type when PulseAudio 14 or later is used, or else by
 * "headphone" in its name, in any case.
 */
#include "HeadphoneDetector.h"

#include "Log.h"

#include "PulseSinkExchange.h"

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

std::mutex g_overrideMutex;
std::function<std::optional<bool>()> g_override;

bool isHeadphonePort(const pa_sink_port_info& port)
{
#if PA_CHECK_VERSION(14, 0, 0)
    if (port.type == PA_DEVICE_PORT_TYPE_HEADPHONES || port.type == PA_DEVICE_PORT_TYPE_HEADSET)
        return true;
#endif
    return port.name && strcasestr(port.name, "headphone") != nullptr;
}

std::optional<bool> askServer()
{
    std::optional<bool> answer;
    // The answer stays empty when no sink or active port is reported.
    PulseSinkExchange::run([&](pa_context*, const pa_sink_info* sink, PulseSinkExchange&) {
        if (sink && sink->active_port)
            answer = isHeadphonePort(*sink->active_port);
        return true;
    });
    return answer;
}

} // namespace

std::optional<bool> HeadphoneDetector::headphonesInUse()
{
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        if (g_override)
            return g_override();
    }
    return askServer();
}

void HeadphoneDetector::setOverride(std::function<std::optional<bool>()> answer)
{
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_override = std::move(answer);
}
