/*
 * Checks that an MMC Play command sent through a JACK-backed MIDI client arrives at another JACK
 * client's MIDI input with the expected bytes. MidiReader opens its own client with one input
 * port. Its process callback copies each incoming event into fixed slots and publishes the count
 * with a release store. events() reads that count with acquire and copies out only the filled
 * slots. The test finds the T2-MMC output port, connects it to the reader, and resends Play until
 * an event lands.
 */
#include "JackProbe.h"
#include "KRMIDIClient.h"
#include "KRMMC.h"
#include "PrivateJackServer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A JACK client with one MIDI input that keeps the bytes of the first events it gets,
// in memory set aside before activation.
class MidiReader {
public:
    ~MidiReader()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    // Closes any earlier client first, so opensWithRetries can call this again after a failure.
    // JackNoStartServer makes it fail rather than start a server. The callback is set before
    // jack_activate, and true means the port registered and activation succeeded.
    bool open()
    {
        if (m_client) {
            jack_client_close(m_client);
            m_client = nullptr;
        }
        jack_status_t status;
        m_client = jack_client_open("t2-mmc-reader", JackNoStartServer, &status);
        if (!m_client)
            return false;
        m_port = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(m_client, &MidiReader::process, this);
        return m_port && jack_activate(m_client) == 0;
    }
    std::string portName() const { return jack_port_name(m_port); }
    jack_client_t* client() const { return m_client; }
    // Events received so far, each as its bytes.
    std::vector<std::vector<uint8_t>> events() const
    {
        std::vector<std::vector<uint8_t>> out;
        // The acquire load pairs with the release store in process, so the bytes of every slot
        // below the count are visible here.
        const size_t count = std::min<size_t>(m_count.load(std::memory_order_acquire), kMaxEvents);
        for (size_t i = 0; i < count; ++i)
            out.emplace_back(m_events[i].bytes, m_events[i].bytes + m_events[i].size);
        return out;
    }

private:
    static int process(jack_nframes_t frames, void* self)
    {
        auto* reader = static_cast<MidiReader*>(self);
        void* buffer = jack_port_get_buffer(reader->m_port, frames);
        const uint32_t n = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t event;
            // A relaxed load is enough because only this callback writes m_count.
            const size_t slot = reader->m_count.load(std::memory_order_relaxed);
            // A failed read is skipped, and once all 64 slots are filled every later event is
            // dropped.
            if (jack_midi_event_get(&event, buffer, i) != 0 || slot >= kMaxEvents)
                continue;
            auto& kept = reader->m_events[slot];
            // Events longer than 32 bytes keep only their first 32.
            kept.size = std::min(event.size, sizeof kept.bytes);
            std::memcpy(kept.bytes, event.buffer, kept.size);
            reader->m_count.store(slot + 1, std::memory_order_release);
        }
        return 0;
    }
    static constexpr size_t kMaxEvents = 64;
    struct Event {
        uint8_t bytes[32];
        size_t size = 0;
    };
    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    Event m_events[kMaxEvents];
    std::atomic<size_t> m_count { 0 };
};

} // namespace

TEST(KRMMCJack, PlayReachesAJackMidiReader)
{
    auto client = KRMIDIClient::create();
    ASSERT_NE(client, nullptr) << "the JACK fixture's server should give a MIDI client";
    EXPECT_EQ(client->backend(), MidiOutput::Backend::Jack);
    auto mmc = KRMMC::create(client.get());
    ASSERT_NE(mmc, nullptr);

    MidiReader reader;
    ASSERT_TRUE(JackTest::opensWithRetries([&] { return reader.open(); }));
    const JackGraphReader graph;
    std::vector<std::string> ports;
    // The condition assigns ports, so once the wait succeeds ports[0] is the matched output port.
    ASSERT_TRUE(JackTest::waitFor(
        "the MIDI output port T2-MMC", [&] { return !(ports = graph.ports("T2-MMC$", JackPortIsOutput)).empty(); },
        [&] { return graph.describe(".*"); }));
    ASSERT_EQ(jack_connect(reader.client(), ports[0].c_str(), reader.portName().c_str()), 0) << ports[0];
    ASSERT_TRUE(JackTest::waitFor(
        ports[0] + " connected to the reader", [&] { return graph.connected(ports[0], reader.portName()); },
        [&] { return graph.describe(".*MMC.*"); }));

    // Sent until one arrives: a message sent in a cycle the dummy driver loses is gone.
    const std::vector<uint8_t> play { 0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7 };
    EXPECT_TRUE(JackTest::eventually([&] {
        // Each retry sends another Play, so several may arrive; the loop below checks every one.
        EXPECT_EQ(mmc->sendCommand(KRMMC::Play), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !reader.events().empty();
    }));
    for (const auto& event : reader.events())
        EXPECT_EQ(event, play);
}
