/*
 * Builds MMC senders that send six-byte System Exclusive messages to a MIDI output port or to any
 * given Sender, and packs each command into such a message.
 */
#include "KRMMC.h"

#include "KRMIDIClient.h"
#include "MidiOutput.h"

std::unique_ptr<KRMMC> KRMMC::create(KRMIDIClient* client)
{
    if (!client)
        return nullptr;
    // The unique_ptr becomes a shared_ptr so that the copyable std::function can hold the port;
    // the port lives as long as any copy of the sender does.
    std::shared_ptr<MidiOutput> port = client->createOutputPort(kPortName);
    if (!port)
        return nullptr;
    return std::make_unique<KRMMC>(
        [port](const uint8_t* bytes, size_t size) { return port->send(bytes, size) ? 0 : -1; });
}

KRMMC::KRMMC(Sender sender)
    : m_sender(std::move(sender))
{
}

KRMMC::~KRMMC() = default;

// With the default device 127 and Play, this gives F0 7F 7F 06 02 F7.
std::array<uint8_t, 6> KRMMC::message(uint8_t deviceId, uint8_t command)
{
    return { 0xF0, 0x7F, deviceId, 0x06, command, 0xF7 };
}

int32_t KRMMC::sendCommand(uint8_t command)
{
    const auto bytes = message(uint8_t(m_deviceId), command);
    return m_sender ? m_sender(bytes.data(), bytes.size()) : -1;
}
