/*
 * Runs one exchange with the sound server on a private libpulse main loop driven only inside run,
 * on the calling thread. run connects a context; stateChanged asks for the server info once the
 * context is ready; serverInfo asks for the default sink by name; sinkInfo hands that entry to the
 * caller's WithSink. Each callback reaches the exchange through userdata, a stack object in run,
 * so every callback has to fire while run is still looping. The loop ends when finish sets m_done
 * or after one second.
 */
#include "PulseSinkExchange.h"

#include <chrono>

void PulseSinkExchange::sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata)
{
    auto* exchange = static_cast<PulseSinkExchange*>(userdata);
    // libpulse calls once more with eol set after the entries; m_sinkSeen keeps the caller from
    // also getting a null sink after it already got a real one.
    if (eol != 0 || !info) {
        // The end of the list: without an entry, there is no default output.
        if (!exchange->m_sinkSeen && exchange->m_withSink(context, nullptr, *exchange))
            exchange->finish();
        return;
    }
    exchange->m_sinkSeen = true;
    if (exchange->m_withSink(context, info, *exchange))
        exchange->finish();
}

void PulseSinkExchange::serverInfo(pa_context* context, const pa_server_info* info, void* userdata)
{
    auto* exchange = static_cast<PulseSinkExchange*>(userdata);
    pa_operation* op = nullptr;
    if (info && info->default_sink_name && *info->default_sink_name)
        op = pa_context_get_sink_info_by_name(context, info->default_sink_name, sinkInfo, exchange);
    // A null operation (no default sink name, or the request could not start) means sinkInfo never
    // runs, so the caller hears here that there is no output.
    if (op)
        pa_operation_unref(op);
    else if (exchange->m_withSink(context, nullptr, *exchange))
        exchange->finish();
}

void PulseSinkExchange::stateChanged(pa_context* context, void* userdata)
{
    auto* exchange = static_cast<PulseSinkExchange*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        // When the request cannot be issued no callback will follow, so ending now spares waiting
        // out the deadline.
        if (pa_operation* op = pa_context_get_server_info(context, serverInfo, exchange))
            pa_operation_unref(op);
        else
            exchange->finish();
        break;
    // A refused or lost connection sends no more callbacks, so the loop stops at once instead of
    // at the deadline.
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        exchange->finish();
        break;
    default:
        break;
    }
}

bool PulseSinkExchange::run(WithSink withSink)
{
    PulseSinkExchange exchange;
    exchange.m_withSink = std::move(withSink);
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    if (pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Tessaro2")) {
        pa_context_set_state_callback(context, stateChanged, &exchange);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // Each pass waits at most 50 ms (prepare takes microseconds), so the deadline is
            // checked about twenty times a second; any loop error stops waiting.
            while (!exchange.m_done && std::chrono::steady_clock::now() < deadline)
                if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0
                    || pa_mainloop_dispatch(loop) < 0)
                    break;
            pa_context_disconnect(context);
        }
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return exchange.m_done;
}
