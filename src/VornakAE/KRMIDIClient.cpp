/*
 * sharedClient() makes one client on its first call and keeps it, null included, for the process.
 * create() uses whichever MIDI backend MidiOutput reports and gives each client a new number.
 */
#include "KRMIDIClient.h"

#include <atomic>

KRMIDIClient* KRMIDIClient::sharedClient()
{
    // A null from create() is kept too, so a MIDI system that appears later is not picked up.
    static const std::unique_ptr<KRMIDIClient> shared = create();
    return shared.get();
}

std::unique_ptr<KRMIDIClient> KRMIDIClient::create()
{
    // Numbers start at 1, keeping refs non-zero, and fetch_add keeps them distinct across threads.
    static std::atomic<uint32_t> nextRef { 1 };
    const MidiOutput::Backend backend = MidiOutput::availableBackend();
    if (backend == MidiOutput::Backend::None)
        return nullptr;
    return std::unique_ptr<KRMIDIClient>(new KRMIDIClient(backend, nextRef.fetch_add(1)));
}

std::unique_ptr<MidiOutput> KRMIDIClient::createOutputPort(const std::string& portName) const
{
    return MidiOutput::open(m_backend, m_name, portName);
}
