/*
 * Formats printf-style text into strings of any length and writes each log line to stderr as a
 * single write.
 */
#include "Log.h"

#include <cstdio>

std::string formatStringV(const char* format, va_list args)
{
    char stackBuffer[512];
    va_list copy;
    // The measuring pass uses up the copy, so `args` is still usable for the second vsnprintf.
    va_copy(copy, args);
    const int length = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    if (size_t(length) < sizeof stackBuffer)
        return std::string(stackBuffer, size_t(length));
    // The result did not fit in the stack buffer. For a 700-character result, 701 bytes are filled
    // (room for the terminator) and the string is cut back to 700.
    std::string text(size_t(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(length));
    return text;
}

std::string formatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatStringV(format, args);
    va_end(args);
    return text;
}

void logLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = formatStringV(format, args);
    va_end(args);
    line += '\n';
    // One write so that lines from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}
