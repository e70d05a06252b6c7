#include "HeadphoneDetector.h"

#include "Log.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

std::mutex g_overrideMutex;
std::function<std::optional<bool>()> g_override;

struct Query {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool done = false;
    std::optional<bool> answer;
};

bool isHeadphonePort(const pa_sink_port_info& port)
{
#if PA_CHECK_VERSION(14, 0, 0)
    if (port.type == PA_DEVICE_PORT_TYPE_HEADPHONES || port.type == PA_DEVICE_PORT_TYPE_HEADSET)
        return true;
#endif
    return port.name && strcasestr(port.name, "headphone") != nullptr;
}

void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0 || !info) {
        query->done = true;
        return;
    }
    if (info->active_port)
        query->answer = isHeadphonePort(*info->active_port);
}

void serverInfo(pa_context* context, const pa_server_info* info, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
        query->done = true;
        return;
    }
    if (pa_operation* op = pa_context_get_sink_info_by_name(context, info->default_sink_name, sinkInfo, query))
        pa_operation_unref(op);
    else
        query->done = true;
}

void stateChanged(pa_context* context, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        if (pa_operation* op = pa_context_get_server_info(context, serverInfo, query))
            pa_operation_unref(op);
        else
            query->done = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        query->done = true;
        break;
    default:
        break;
    }
}

std::optional<bool> askServer()
{
    Query query;
    query.loop = pa_mainloop_new();
    if (!query.loop)
        return std::nullopt;
    query.context = pa_context_new(pa_mainloop_get_api(query.loop), "Tessaro2");
    if (query.context) {
        pa_context_set_state_callback(query.context, stateChanged, &query);
        if (pa_context_connect(query.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!query.done && std::chrono::steady_clock::now() < deadline) {
                if (pa_mainloop_prepare(query.loop, 50 * 1000) < 0 || pa_mainloop_poll(query.loop) < 0
                    || pa_mainloop_dispatch(query.loop) < 0)
                    break;
            }
            pa_context_disconnect(query.context);
        }
        pa_context_unref(query.context);
    }
    pa_mainloop_free(query.loop);
    return query.answer;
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
