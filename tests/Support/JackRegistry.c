/*
 * Frees the JACK shared-memory registry's slots whose server process is gone. It maps the registry
 * read-write, checks the magic and that the header length fits the file, splits the header past
 * its six fields into eight equal slots, takes the registry's semaphore when one exists, and
 * zeroes each slot whose pid names no process.
 */
#include "JackRegistry.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The registry's layout: a header of six 32-bit fields (magic, protocol, type,
 * size, header length, entry length), then the server slots, each a pid followed
 * by the server's name, filling the rest of the header. */
enum { kHeaderFields = 6, kServerSlots = 8 };
static const uint32_t kMagic = 0x4A41434B; /* "JACK" */
static const key_t kRegistryLockKey = 0x282929;

int jackRegistryPruneDeadServers(void)
{
    int fd = open("/dev/shm/jack-shm-registry", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat info;
    /* A file shorter than the six fields cannot hold the header read below. */
    if (fstat(fd, &info) != 0 || info.st_size < (off_t)(kHeaderFields * 4)) {
        close(fd);
        return -1;
    }
    unsigned char* registry = mmap(NULL, (size_t)info.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (registry == MAP_FAILED)
        return -1;
    uint32_t header[kHeaderFields];
    memcpy(header, registry, sizeof header);
    const size_t headerLength = header[4];
    /* For example, a header length of 2136 gives (2136 - 24) / 8 = 264 bytes a slot; a header no
       longer than the fields gives 0, which the check below refuses. */
    const size_t slotLength = headerLength > sizeof header ? (headerLength - sizeof header) / kServerSlots : 0;
    int pruned = -1;
    if (header[0] == kMagic && headerLength <= (size_t)info.st_size && slotLength >= sizeof(pid_t)) {
        const int lock = semget(kRegistryLockKey, 1, 0);
        struct sembuf down = { 0, -1, SEM_UNDO }, up = { 0, 1, SEM_UNDO };
        /* When the semaphore is missing or cannot be taken, pruning still goes ahead unlocked;
           SEM_UNDO hands the semaphore back if this process dies holding it. */
        const int locked = lock >= 0 && semop(lock, &down, 1) == 0;
        pruned = 0;
        for (int i = 0; i < kServerSlots; ++i) {
            unsigned char* slot = registry + sizeof header + (size_t)i * slotLength;
            pid_t pid;
            memcpy(&pid, slot, sizeof pid);
            /* Signal 0 only probes; only ESRCH counts as gone, so a live process of another user
               (EPERM) keeps its slot. */
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
                memset(slot, 0, slotLength);
                ++pruned;
            }
        }
        if (locked)
            semop(lock, &up, 1);
    }
    munmap(registry, (size_t)info.st_size);
    return pruned;
}
