#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void logLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char stackBuffer[512];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    std::string line;
    if (length >= 0 && size_t(length) >= sizeof stackBuffer) {
        line.resize(size_t(length) + 1);
        std::vsnprintf(line.data(), line.size(), format, args);
        line.resize(size_t(length));
    } else if (length >= 0) {
        line.assign(stackBuffer, size_t(length));
    }
    va_end(args);
    line += '\n';
    // One write so that lines from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}
