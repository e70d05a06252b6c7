/*
 * Opens a JACK client with two input ports and, on JACK's process thread, copies whatever reaches
 * them into an AudioRing that a consumer drains. open must run first. It replaces any earlier
 * client, registers both ports, sizes the ring and installs the callbacks before activating, and
 * on any failure it closes again so the object is left closed. connect and disconnectAll route
 * sources into those ports, and the static probe lists candidate sources through a throwaway
 * client of its own.
 */
#include "JackInput.h"

#include "JackClients.h"
#include "ThreadName.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kErrorDomain = "JackInput";
constexpr const char* kPortNames[JackInput::kChannels] = { "in_1", "in_2" };

} // namespace

JackInput::~JackInput() { close(); }

// Returns an empty list when the probe client cannot be opened; once opened, the probe is closed
// before returning.
std::vector<std::string> JackInput::otherProgramsOutputPorts(const std::string& probeName)
{
    std::vector<std::string> names;
    jack_client_t* client = JackClients::open(probeName);
    if (!client)
        return names;
    if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
        for (const char** port = ports; *port; ++port) {
            // The hardware's capture is the device's input, not a program.
            const jack_port_t* handle = jack_port_by_name(client, *port);
            if (!handle || (jack_port_flags(handle) & JackPortIsPhysical))
                continue;
            const std::string name = *port;
            // The client part is what precedes the first ':'. A name without one is compared
            // whole, since substr up to npos takes everything.
            if (!JackClients::isOurs(name.substr(0, name.find(':'))))
                names.push_back(name);
        }
        jack_free(ports);
    }
    JackClients::close(client);
    return names;
}

bool JackInput::open(const std::string& clientName, size_t ringFrames, Error* error)
{
    // Closing first lets open be called on an open object without leaving the earlier client
    // registered.
    close();
    unsigned status = 0;
    m_client = JackClients::open(clientName, &status);
    if (!m_client) {
        char text[64];
        std::snprintf(text, sizeof text, "can't open the JACK client: status 0x%x", status);
        return fail(error, Error { kErrorDomain, 1, text });
    }
    for (uint32_t c = 0; c < kChannels; ++c) {
        m_ports[c] = jack_port_register(m_client, kPortNames[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!m_ports[c]) {
            close();
            return fail(error, Error { kErrorDomain, 2, "JACK refused an input port" });
        }
    }
    // Sized before jack_activate because the process callback writes into the ring from the first
    // cycle after activation.
    m_ring.allocate(kChannels, ringFrames);
    jack_set_thread_init_callback(
        m_client, [](void*) { nameCurrentThread("T2JackInput"); }, nullptr);
    jack_set_process_callback(m_client, &JackInput::process, this);
    if (jack_activate(m_client) != 0) {
        close();
        return fail(error, Error { kErrorDomain, 3, "JACK did not activate the client" });
    }
    return true;
}

void JackInput::close()
{
    if (!m_client)
        return;
    // Closing waits for the process callback to leave: the ring is the consumer's alone after.
    JackClients::close(m_client);
    m_client = nullptr;
    std::fill(std::begin(m_ports), std::end(m_ports), nullptr);
}

std::string JackInput::clientName() const { return m_client ? jack_get_client_name(m_client) : std::string(); }

double JackInput::sampleRate() const { return m_client ? double(jack_get_sample_rate(m_client)) : 0.0; }

bool JackInput::connect(const std::string& port, uint32_t channel)
{
    // The channel is checked before m_ports is indexed. JACK connects by full port names, so our
    // port's name is looked up.
    return m_client && channel < kChannels
        && jack_connect(m_client, port.c_str(), jack_port_name(m_ports[channel])) == 0;
}

void JackInput::disconnectAll()
{
    if (m_client)
        for (jack_port_t* port : m_ports)
            jack_port_disconnect(m_client, port);
}

int JackInput::process(uint32_t frames, void* context)
{
    auto& self = *static_cast<JackInput*>(context);
    // Until a source is connected there is nothing to deliver (not silence to queue).
    if (!jack_port_connected(self.m_ports[0]) && !jack_port_connected(self.m_ports[1]))
        return 0;
    const float* inputs[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c)
        inputs[c] = static_cast<const float*>(jack_port_get_buffer(self.m_ports[c], frames));
    self.m_ring.write(inputs, frames);
    return 0;
}
