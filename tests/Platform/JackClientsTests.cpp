// Opening a JACK client is tried again when a server that runs made the open wait and then
// refused it (the server gives a new client 2 s to answer, which a machine loaded past its
// cores can miss), and not when no server runs, which refuses at once. The server is a
// stand-in here: jack_client_open is this program's own while a test arms it, and libjack's
// otherwise.

#include "JackClients.h"
#include "TestSupport.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <thread>

namespace {

// What the stand-in server does with the next opens: the first `slowRefusals` wait a little
// longer than a second and are refused; the rest go to libjack (no server runs in the test).
struct SlowServer {
    bool armed = false;
    int slowRefusals = 0;
    int asked = 0;
};
SlowServer g_server;

class ArmedServer {
public:
    explicit ArmedServer(int slowRefusals)
    {
        m_environment.set("JACK_DEFAULT_SERVER", "tessaro2-no-such-server");
        g_server = { true, slowRefusals, 0 };
    }
    ~ArmedServer() { g_server = {}; }

private:
    TestSupport::ScopedEnvironment m_environment;
};

} // namespace

extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...)
{
    if (g_server.armed) {
        ++g_server.asked;
        if (g_server.slowRefusals != 0) {
            --g_server.slowRefusals;
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            if (status)
                *status = jack_status_t(JackFailure | JackServerError);
            return nullptr;
        }
    }
    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    static const Open open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
    return open(name, options, status);
}

TEST(JackClients, AnOpenRefusedAfterAWaitIsTriedAgainAndOneRefusedAtOnceIsNot)
{
    struct Case {
        const char* what;
        int slowRefusals;
        int asked;
        bool waited;
    };
    for (const Case& k :
        { Case { "no server: refused at once", 0, 1, false }, Case { "a slow refusal, then no server", 1, 2, false },
            Case { "slow refusals every time: three tries", 5, 3, true } }) {
        SCOPED_TRACE(k.what);
        ArmedServer server(k.slowRefusals);
        unsigned status = 0;
        bool waited = !k.waited;
        EXPECT_EQ(JackClients::open("T2Slow", &status, &waited), nullptr);
        EXPECT_EQ(g_server.asked, k.asked);
        EXPECT_EQ(waited, k.waited);
        EXPECT_TRUE(status & JackFailure);
        EXPECT_FALSE(JackClients::isOurs("T2Slow"));
    }
}
