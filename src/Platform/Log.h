#pragma once

// One line per event to stderr. Never call from the render thread, never log a secret.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
