/*
 * Opens a virtual MIDI output port through RtMidi and sends complete messages on it.
 * availableBackend picks JACK when that API is compiled in and a server reports a sample rate;
 * otherwise it picks ALSA when a probe client opens cleanly. open builds the RtMidiOut, points its
 * error callback at m_lastError and opens the port. send clears m_lastError before each message,
 * so both thrown errors and errors reported through the callback decide the result.
 */
#include "MidiOutput.h"

#include "AudioDevice.h"

#include <RtMidi.h>

#include <algorithm>
#include <vector>

#include <cerrno>

namespace {

// Only Jack maps to JACK; Alsa and None both map to ALSA, and open never reaches this with None.
RtMidi::Api apiOf(MidiOutput::Backend backend)
{
    return backend == MidiOutput::Backend::Jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
}

bool compiled(RtMidi::Api api)
{
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

// A sample rate above zero is taken to mean that a server answers.
bool jackServerRuns() { return AudioDevice::knownJackServerSampleRate() > 0; }

// Errors that RtMidi reports through the callback instead of throwing land in the string that
// userData points to.
void recordError(RtMidiError::Type, const std::string& text, void* userData)
{
    *static_cast<std::string*>(userData) = text;
}

} // namespace

MidiOutput::Backend MidiOutput::availableBackend()
{
    if (compiled(RtMidi::UNIX_JACK) && jackServerRuns())
        return Backend::Jack;
    if (compiled(RtMidi::LINUX_ALSA)) {
        try {
            std::string failure;
            RtMidiOut probe(RtMidi::LINUX_ALSA, "t2-midi-probe");
            probe.setErrorCallback(&recordError, &failure);
            // The probe counts only if RtMidi kept the ALSA API and recorded no error; a throw
            // falls through to None.
            if (probe.getCurrentApi() == RtMidi::LINUX_ALSA && failure.empty())
                return Backend::Alsa;
        } catch (const RtMidiError&) {
        }
    }
    return Backend::None;
}

std::unique_ptr<MidiOutput> MidiOutput::open(
    Backend backend, const std::string& clientName, const std::string& portName, Error* error)
{
    if (backend == Backend::None) {
        fail(error, Error::posix(ENODEV, "No MIDI system is available"));
        return nullptr;
    }
    // RtMidi's JACK port assumes a server that answers; a server gone since
    // availableBackend() is a failure here, not a null client inside the library.
    if (backend == Backend::Jack && !jackServerRuns()) {
        fail(error, Error::posix(ENODEV, "The JACK server is not running"));
        return nullptr;
    }
    std::unique_ptr<MidiOutput> output(new MidiOutput);
    output->m_backend = backend;
    try {
        output->m_out = std::make_unique<RtMidiOut>(apiOf(backend), clientName);
        // The callback is set before openVirtualPort, so a failure it reports there is caught by
        // the check below.
        output->m_out->setErrorCallback(&recordError, &output->m_lastError);
        output->m_out->openVirtualPort(portName);
    } catch (const RtMidiError& failure) {
        output->m_lastError = failure.getMessage();
    }
    if (!output->m_out || !output->m_lastError.empty()) {
        fail(error, Error::posix(EIO, "Can't open MIDI port " + portName + ": " + output->m_lastError));
        return nullptr;
    }
    return output;
}

MidiOutput::~MidiOutput() = default;

bool MidiOutput::send(const uint8_t* bytes, size_t size, Error* error)
{
    // Cleared first so that an error left by an earlier call cannot fail this message.
    m_lastError.clear();
    try {
        m_out->sendMessage(bytes, size);
    } catch (const RtMidiError& failure) {
        m_lastError = failure.getMessage();
    }
    if (!m_lastError.empty())
        return fail(error, Error::posix(EIO, "Can't send MIDI: " + m_lastError));
    return true;
}
