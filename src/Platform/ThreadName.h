#pragma once

// Names the calling thread as the system shows it: `top -H`, /proc/PID/task/*/comm,
// debuggers and crash reports. A thread nobody names keeps the name of the thread that
// started it (the program's name, for one started from the main thread), so every
// thread we start names itself first.
//
// Linux keeps 15 bytes of a name: a literal name longer than that does not compile; a
// name made at run time (a worker's number, a queue's label) is cut at 15 bytes, at a
// character's start.
//
// Threads: the calling thread only. One system call: it allocates nothing and takes no
// lock, so a device's thread may name itself in its first cycle.

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kThreadNameMaxBytes = 15;

void nameCurrentThread(std::string_view name);

template <std::size_t N> void nameCurrentThread(const char (&name)[N])
{
    static_assert(N - 1 <= kThreadNameMaxBytes, "Linux shows 15 bytes of a thread's name");
    nameCurrentThread(std::string_view(name, N - 1));
}
