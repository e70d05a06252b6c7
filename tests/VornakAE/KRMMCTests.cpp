/*
 * Checks that KRMMC turns each transport call into one Universal Real Time SysEx message handed to
 * its sender, with the device id as the third byte. It also checks that with no MIDI client there
 * is no shared controller and no port. The first test drives one controller through every command
 * and compares the recorded messages, in order, with a fixed list. The second test makes client
 * creation depend only on which MIDI backend the machine has.
 */
#include "KRMMC.h"

#include "KRMIDIClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Stands in for a MIDI port by copying each message the sender is given, so the whole sequence can
// be compared at the end.
struct Capture {
    std::vector<std::vector<uint8_t>> sent;
    KRMMC::Sender sender()
    {
        // The lambda keeps `this`, so the Capture must outlive every KRMMC built from it;
        // returning 0 reports each send as successful.
        return [this](const uint8_t* bytes, size_t size) {
            sent.emplace_back(bytes, bytes + size);
            return 0;
        };
    }
};

} // namespace

TEST(KRMMC, CommandsAreUniversalRealTimeSysEx)
{
    Capture capture;
    KRMMC mmc(capture.sender());
    EXPECT_EQ(mmc.deviceId(), 127u);
    mmc.play();
    mmc.stop();
    mmc.pause();
    mmc.ff();
    mmc.rw();
    mmc.setRecording(true);
    // The third byte follows deviceId(): 127 by default, 0x05 after this call, and still 0x05
    // after 0x105 below.
    mmc.setDeviceId(5);
    mmc.setRecording(false);
    mmc.setDeviceId(0x105); // its low 8 bits
    mmc.play();
    mmc.setCurrentPosition(12.5);
    EXPECT_FALSE(mmc.recording());
    const std::vector<std::vector<uint8_t>> expected {
        { 0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7 },
        { 0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7 },
        { 0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7 },
        { 0xF0, 0x7F, 0x7F, 0x06, 0x04, 0xF7 },
        { 0xF0, 0x7F, 0x7F, 0x06, 0x05, 0xF7 },
        { 0xF0, 0x7F, 0x7F, 0x06, 0x06, 0xF7 },
        { 0xF0, 0x7F, 0x05, 0x06, 0x07, 0xF7 },
        { 0xF0, 0x7F, 0x05, 0x06, 0x02, 0xF7 },
    };
    EXPECT_EQ(capture.sent, expected);
}

TEST(KRMMC, NoSharedSenderAndNoPortWithoutAClient)
{
    EXPECT_EQ(KRMMC::sharedController(), nullptr);
    EXPECT_EQ(KRMMC::create(nullptr), nullptr);
    // With no JACK server to reach (and no ALSA sequencer on machines without sound
    // hardware) there is no client; where ALSA exists a client must still work.
    setenv("JACK_DEFAULT_SERVER", "t2-no-such-server", 1);
    auto client = KRMIDIClient::create();
    if (MidiOutput::availableBackend() == MidiOutput::Backend::None) {
        EXPECT_EQ(client, nullptr);
    } else {
        ASSERT_NE(client, nullptr);
        EXPECT_NE(client->ref(), 0u);
        EXPECT_EQ(client->name(), "Tessaro2");
    }
}
