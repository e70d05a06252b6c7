#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Sends MIDI Machine Control commands (Universal Real-Time System Exclusive:
// F0 7F <device id> 06 <command> F7) from the output port "T2-MMC" of the MIDI client,
// so that other recorders follow the transport. The transport asks sharedController()
// for the sender, which this system does not provide: its calls send nothing.
//
// Threads: the main thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class KRMIDIClient;

class KRMMC {
public:
    static constexpr const char* kPortName = "T2-MMC";
    enum Command : uint8_t {
        Stop = 0x01,
        Play = 0x02,
        FastForward = 0x04,
        Rewind = 0x05,
        RecordStrobe = 0x06,
        RecordExit = 0x07,
        Pause = 0x09,
    };
    // Where a message goes: answers 0 when it was sent.
    using Sender = std::function<int32_t(const uint8_t* bytes, size_t size)>;

    // None in this system.
    static KRMMC* sharedController() { return nullptr; }
    // A sender on a new output port of `client` (the sender owns the port); null
    // without a client or a port.
    static std::unique_ptr<KRMMC> create(KRMIDIClient* client);
    // A sender that hands its messages to `sender`.
    explicit KRMMC(Sender sender);
    ~KRMMC();

    static std::array<uint8_t, 6> message(uint8_t deviceId, uint8_t command);
    // Sends the command; 0 on success.
    int32_t sendCommand(uint8_t command);

    void play(void* /*sender*/ = nullptr) { sendCommand(Play); }
    void stop(void* /*sender*/ = nullptr) { sendCommand(Stop); }
    void pause(void* /*sender*/ = nullptr) { sendCommand(Pause); }
    void ff(void* /*sender*/ = nullptr) { sendCommand(FastForward); }
    void rw(void* /*sender*/ = nullptr) { sendCommand(Rewind); }
    void setRecording(bool recording) { sendCommand(recording ? RecordStrobe : RecordExit); }
    // No locate message is sent.
    void setCurrentPosition(double) { }
    // Nothing stores the flag.
    bool recording() const { return false; }

    uint32_t deviceId() const { return m_deviceId; }
    void setDeviceId(uint32_t deviceId) { m_deviceId = deviceId; }

private:
    Sender m_sender;
    uint32_t m_deviceId = 127;
};
