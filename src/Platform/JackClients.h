#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The JACK clients this process opened itself, under the names the server granted them
// (a taken name comes back with a number appended). Every client of ours is opened and
// closed through here, so that what belongs to this process is known by what it holds,
// never guessed from names: another program may be called what we asked to be called.
//
// A client still open when the process ends (exit) is closed then: an active client whose
// process is gone keeps the server waiting for it each cycle, every client late, until the
// server finds out. Owners that live to the end (the graphs' inter-app inputs) need not
// close their own; one closing after that finds it closed.
//
// Threads: any but a real-time one (a lock guards the list).

#include <string>

typedef struct _jack_client jack_client_t;

namespace JackClients {

// jack_client_open without ever starting a server; the granted name is remembered
// until close. Null when no server runs or it refuses; `status` (may be null) says why,
// as JACK's own status bits, and `waited` (may be null) whether a server made the last
// try wait before it refused: one runs, and did not take the client in time.
//
// A server lets a new client in once the client has answered its news of the clients
// already there, and waits 2 s at most for each answer (a limit of the server's own, which
// no client can change); a client of ours kept from the processor on a machine loaded past
// its cores can miss it, and the open is refused after that wait. libjack reports every
// refusal alike, so the wait is what tells it from a server that does not run, which
// refuses at once: an open refused after a wait is tried again, three tries at most, half a
// second and a second apart. Blocks its caller meanwhile.
jack_client_t* open(const std::string& name, unsigned* status = nullptr, bool* waited = nullptr);
// Deactivates the client (waiting for a process cycle under way), unless its server went
// away, which leaves only its memory to free; jack_client_close, then the name is forgotten.
// Null, or a client closed already when the process ended, does nothing.
void close(jack_client_t* client, bool serverGone = false);
// Whether `clientName` is the name of a client this process holds open now.
bool isOurs(const std::string& clientName);

} // namespace JackClients
