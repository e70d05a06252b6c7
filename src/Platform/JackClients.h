#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The JACK clients this process opened itself, under the names the server granted them
// (a taken name comes back with a number appended). Every client of ours is opened and
// closed through here, so that what belongs to this process is known by what it holds,
// never guessed from names: another program may be called what we asked to be called.
//
// Threads: any but a real-time one (a lock guards the list).

#include <string>

typedef struct _jack_client jack_client_t;

namespace JackClients {

// jack_client_open without ever starting a server; the granted name is remembered
// until close. Null when no server runs or it refuses; `status` (may be null) says why,
// as JACK's own status bits.
jack_client_t* open(const std::string& name, unsigned* status = nullptr);
// jack_client_close, then the name is forgotten. Null does nothing.
void close(jack_client_t* client);
// Whether `clientName` is the name of a client this process holds open now.
bool isOurs(const std::string& clientName);

} // namespace JackClients
