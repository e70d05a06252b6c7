#pragma once

#include <cstdarg>
#include <string>

// One line per event to stderr. Never call from the render thread, never log a secret.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into a string of any length.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
