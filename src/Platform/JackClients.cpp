#include "JackClients.h"

#include "Log.h"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr int kOpenTries = 3;
// A refusal that came later than this came from a server that runs.
constexpr auto kRefusedAfterAWait = std::chrono::seconds(1);
constexpr auto kPauseBeforeAgain = std::chrono::milliseconds(500);

struct Registry {
    std::mutex lock;
    std::map<jack_client_t*, std::string> names;

    // Used until the process ends (clients are closed from exit handlers).
    static Registry& shared()
    {
        static Registry* registry = new Registry;
        return *registry;
    }

    // Registered at the first open, so it runs after the exit handlers of owners that
    // close their own clients once opened (the device's), and finds only what they left.
    static void closeWhenTheProcessEnds()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            std::atexit([] {
                Registry& registry = shared();
                std::lock_guard guard(registry.lock);
                for (const auto& [client, name] : registry.names) {
                    logLine("The JACK client \"%s\" is closed as the process ends", name.c_str());
                    jack_client_close(client);
                }
                registry.names.clear();
            });
        });
    }
};

} // namespace

jack_client_t* JackClients::open(const std::string& name, unsigned* status, bool* waited)
{
    jack_client_t* client = nullptr;
    jack_status_t opened = jack_status_t(0);
    bool refusedAfterAWait = false;
    for (int tries = 1; !client && tries <= kOpenTries; ++tries) {
        if (tries > 1)
            std::this_thread::sleep_for(kPauseBeforeAgain * (tries - 1));
        const auto asked = std::chrono::steady_clock::now();
        opened = jack_status_t(0);
        client = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer), &opened);
        refusedAfterAWait = !client && std::chrono::steady_clock::now() - asked >= kRefusedAfterAWait;
        if (!client && !refusedAfterAWait)
            break;
        if (!client)
            logLine("The JACK server did not take the client \"%s\" in time (try %d of %d)", name.c_str(), tries,
                kOpenTries);
    }
    if (status)
        *status = unsigned(opened);
    if (waited)
        *waited = refusedAfterAWait;
    if (!client)
        return nullptr;
    Registry::closeWhenTheProcessEnds();
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    registry.names[client] = jack_get_client_name(client);
    return client;
}

void JackClients::close(jack_client_t* client, bool serverGone)
{
    if (!client)
        return;
    // Forgotten only once the server has let go of it (until then the name is ours), and
    // before another open may be handed the same handle.
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    const auto known = registry.names.find(client);
    if (known == registry.names.end())
        return;
    if (!serverGone)
        jack_deactivate(client);
    jack_client_close(client);
    registry.names.erase(known);
}

bool JackClients::isOurs(const std::string& clientName)
{
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    return std::any_of(
        registry.names.begin(), registry.names.end(), [&](const auto& entry) { return entry.second == clientName; });
}
