#pragma once

#include <stdexcept>

// Raised when OpenGL drawing is attempted off the main thread. OpenGL contexts and the
// editors' shared drawing buffers belong to the main thread; nothing is touched before it is thrown.
class GLException : public std::runtime_error {
public:
    GLException();

    static const char* name() { return "GLException"; }
    const char* reason() const { return what(); }

    // Throws unless called on the main thread (the application's thread, or the thread that
    // started the program when there is no application object yet).
    static void requireMainThread();
    static bool onMainThread();
};
