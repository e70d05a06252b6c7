#include "AudioDevice.h"
#include "PrivateJackServer.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// A client of the test's own that notes every client the server registers and
// unregisters, in the server's order.
class ClientWatcher {
public:
    ~ClientWatcher()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    bool open()
    {
        jack_status_t status;
        m_client = jack_client_open("T2Watcher", jack_options_t(JackNoStartServer | JackUseExactName), &status);
        if (!m_client)
            return false;
        jack_set_client_registration_callback(m_client, &ClientWatcher::changed, this);
        return jack_activate(m_client) == 0;
    }
    std::vector<std::string> registered() const
    {
        std::lock_guard lock(m_mutex);
        return m_registered;
    }
    size_t unregistrations() const
    {
        std::lock_guard lock(m_mutex);
        return m_unregistrations;
    }

private:
    static void changed(const char* name, int registering, void* self)
    {
        auto* watcher = static_cast<ClientWatcher*>(self);
        std::lock_guard lock(watcher->m_mutex);
        if (registering)
            watcher->m_registered.push_back(name);
        else
            ++watcher->m_unregistrations;
    }
    jack_client_t* m_client = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_registered;
    size_t m_unregistrations = 0;
};

class AudioDeviceClientsJack : public JackTest::JackFixtureTest { };

} // namespace

// Each play closes the device and opens it again, and asks the audio session for the
// device's rate first. None of that may cost a client of its own: the stream's client
// is the only one the server sees, open after open.
TEST_F(AudioDeviceClientsJack, OpeningAndStartingRegistersNoClientButTheStreams)
{
    START_PRIVATE_JACK_SERVER_OR_SKIP(server, "t2alone");
    ClientWatcher watcher;
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return watcher.open(); }));

    constexpr int kPlays = 3;
    AudioDeviceOptions options;
    options.clientName = "T2Alone";
    for (int play = 0; play < kPlays; ++play) {
        AudioDevice device;
        Error error;
        ASSERT_TRUE(JackTest::opensWithRetries([&] {
            return device.open(options, { 48000, 256, 2, 1 }, &JackTest::silence, nullptr, &error);
        })) << error.description;
        EXPECT_EQ(device.backend(), AudioBackend::Jack);
        AudioBackend backend = AudioBackend::Automatic;
        EXPECT_EQ(AudioDevice::probeSampleRate(AudioDeviceOptions {}, 44100, &backend), 48000);
        EXPECT_EQ(backend, AudioBackend::Jack);
        ASSERT_TRUE(device.start(&error)) << error.description;
        ASSERT_TRUE(JackTest::eventually([&] { return device.cycles() >= 3; })) << "the stream never ran";
        device.stop();
        device.close();
    }
    // The server tells in order: once our last client is gone, every registration
    // before it has been told.
    ASSERT_TRUE(JackTest::eventually([&] { return watcher.unregistrations() >= size_t(kPlays); }))
        << watcher.unregistrations() << " of " << kPlays << " closes told";
    const auto registered = watcher.registered();
    EXPECT_EQ(registered.size(), size_t(kPlays));
    for (const auto& name : registered)
        EXPECT_EQ(name.rfind("T2Alone", 0), 0u) << "a client that is not the stream's: " << name;
}
