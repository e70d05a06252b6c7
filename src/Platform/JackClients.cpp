#include "JackClients.h"

#include <jack/jack.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex lock;
    std::map<jack_client_t*, std::string> names;

    // Used until the process ends (clients are closed from exit handlers).
    static Registry& shared()
    {
        static Registry* registry = new Registry;
        return *registry;
    }
};

} // namespace

jack_client_t* JackClients::open(const std::string& name, unsigned* status)
{
    jack_status_t opened = jack_status_t(0);
    jack_client_t* client = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer), &opened);
    if (status)
        *status = unsigned(opened);
    if (!client)
        return nullptr;
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    registry.names[client] = jack_get_client_name(client);
    return client;
}

void JackClients::close(jack_client_t* client)
{
    if (!client)
        return;
    // Forgotten only once the server has let go of it (until then the name is ours), and
    // before another open may be handed the same handle.
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    jack_client_close(client);
    registry.names.erase(client);
}

bool JackClients::isOurs(const std::string& clientName)
{
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    return std::any_of(
        registry.names.begin(), registry.names.end(), [&](const auto& entry) { return entry.second == clientName; });
}
