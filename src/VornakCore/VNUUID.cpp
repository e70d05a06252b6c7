/*
 * Fills buffers from the kernel's random source and shapes 16 such bytes into a version 4 UUID
 * string.
 */
#include "VNUUID.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <sys/random.h>

void VNRandomBytes(void* buffer, size_t length)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    // A short read or an EINTR leaves got below length, so the loop asks again for the rest.
    while (got < length) {
        const ssize_t n = getrandom(bytes + got, length - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel randomness: fall back to the C++ device, never to a fixed value.
            std::random_device device;
            for (; got < length; ++got)
                bytes[got] = static_cast<unsigned char>(device());
        }
    }
}

std::string uuidString()
{
    unsigned char bytes[16];
    VNRandomBytes(bytes, sizeof bytes);
    bytes[6] = (bytes[6] & 0x0F) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80; // RFC 4122 variant
    // 36 characters of hex digits and dashes, plus the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
        bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
        bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}
