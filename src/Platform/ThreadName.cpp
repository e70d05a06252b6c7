/*
 * Sets the calling thread's name with pthread_setname_np, after cutting it to 15 bytes.
 */
#include "ThreadName.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

void nameCurrentThread(std::string_view name)
{
    // Example: 14 ASCII bytes then a two-byte character gives length 15, which backs off to 14.
    size_t length = std::min(name.size(), kThreadNameMaxBytes);
    // Half a character would show as a broken one.
    if (length < name.size())
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xc0) == 0x80)
            --length;
    char text[kThreadNameMaxBytes + 1] = {};
    std::memcpy(text, name.data(), length);
    pthread_setname_np(pthread_self(), text);
}
