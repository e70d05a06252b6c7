#pragma once

// What the screens show of the sound device the engine holds, without reaching into the
// engine: whether it is open, which one it is, and whether its input can be used. The
// device is one per process (the shared I/O unit), opened by the transport's graphs.
//
// Main thread.

#include "AudioDevice.h"
#include "Error.h"

class KRDeviceStatus {
public:
    static bool isDeviceOpen();
    // The device last opened: its backend, name and channels.
    static const AudioDevice& device();
    // The open device gave no usable input (recordings are silent), and why.
    static bool inputUnavailable();
    static const Error& inputError();
};
