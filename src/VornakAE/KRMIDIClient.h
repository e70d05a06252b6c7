#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The application's one MIDI client, named "Tessaro2": the MIDI system (JACK MIDI or
// the ALSA sequencer) that its ports are made on. On a machine without MIDI there is
// no client: sharedClient() answers null and every user does nothing.
//
// Threads: the main thread.

#include "MidiOutput.h"

#include <cstdint>
#include <memory>
#include <string>

class KRMIDIClient {
public:
    static constexpr const char* kClientName = "Tessaro2";

    // Made on first use and kept for the process; null when no MIDI system answered then.
    static KRMIDIClient* sharedClient();
    // A client on the MIDI system available now; null when there is none.
    static std::unique_ptr<KRMIDIClient> create();

    // A non-zero reference to this client.
    uint32_t ref() const { return m_client; }
    MidiOutput::Backend backend() const { return m_backend; }
    const std::string& name() const { return m_name; }

    // An output port of this client that other programs connect to; null on failure.
    std::unique_ptr<MidiOutput> createOutputPort(const std::string& portName) const;

private:
    KRMIDIClient(MidiOutput::Backend backend, uint32_t ref)
        : m_client(ref)
        , m_backend(backend)
    {
    }
    uint32_t m_client;
    MidiOutput::Backend m_backend;
    std::string m_name = kClientName;
};
