#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// A MIDI output port of this application that other programs connect to (a virtual
// port), on JACK MIDI when a JACK server runs, else on the ALSA sequencer. Machines
// with neither (no server, no /dev/snd) have no MIDI: nothing is opened and nothing
// fails loudly.
//
// Threads: any but the render thread; one object is used by one thread at a time.

#include "Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class RtMidiOut;

class MidiOutput {
public:
    enum class Backend { None, Jack, Alsa };

    // The backend a new port would use now: JACK when a server answers (never starting
    // one), else the ALSA sequencer when it opens, else None.
    static Backend availableBackend();

    // Opens client `clientName` with the virtual output port `portName`; null on failure.
    static std::unique_ptr<MidiOutput> open(
        Backend backend, const std::string& clientName, const std::string& portName, Error* error = nullptr);
    ~MidiOutput();

    // Sends one complete message (a System Exclusive message included) now.
    bool send(const uint8_t* bytes, size_t size, Error* error = nullptr);

    Backend backend() const { return m_backend; }

private:
    MidiOutput() = default;
    std::unique_ptr<RtMidiOut> m_out;
    Backend m_backend = Backend::None;
    std::string m_lastError;
};
