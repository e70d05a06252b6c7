#pragma once

/* JACK keeps a registry of at most eight servers in shared memory, and a server
 * that dies without unregistering keeps its slot for good (a slot is only taken
 * back by a server of the same name). Test servers come and go all day on a
 * developer's machine, so before starting one the tests free the slots of
 * servers whose process is gone, under the registry's own lock. */

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the slots of dead servers; returns how many, or -1 when the registry
 * cannot be read. No registry yet is not an error. */
int jackRegistryPruneDeadServers(void);

#ifdef __cplusplus
}
#endif
