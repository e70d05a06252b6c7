#pragma once

// The core library's debug logger: one line "File[line]: message" to stderr, with
// the last path component of the source file. Any thread; keeps no state.
//     DebugOutput::sharedDebug().output(__FILE__, __LINE__, "x=%d", x);

class DebugOutput {
public:
    // The one instance, created on first use; it cannot be copied.
    static DebugOutput& sharedDebug();

    void output(const char* file, int lineNumber, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    DebugOutput() = default;
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;
};
