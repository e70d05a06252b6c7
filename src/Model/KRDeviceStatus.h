#pragma once

// What the screens show of the sound device the engine holds, without reaching into the
// engine or the device: whether it is open, which one it is, and whether its input can be
// used. The device is one per process (the shared I/O unit), opened by the transport's
// graphs. When no sound device opens, a stand-in plays into silence and records silence
// or a test tone.
//
// Main thread.

#include "Error.h"

#include <cstdint>
#include <string>

class KRDeviceStatus {
public:
    struct Device {
        bool isStandIn = false; // no sound device: the stand-in plays and records
        std::string backend; // how it is reached: "JACK", "PulseAudio", "ALSA"
        std::string name; // the device's own name, empty when the backend gives none
        uint32_t inputChannels = 0;
    };

    // A sound device asked for by name (--audio=jack) that could not be opened: the
    // stand-in plays in its place.
    struct Refusal {
        std::string backend; // the one asked for: "JACK", "PulseAudio", "ALSA"; empty when it opened
        std::string reason;
    };

    static bool isDeviceOpen();
    // The device last opened.
    static Device device();
    // What the device last opened stands in for, and why.
    static Refusal refusal();
    // The stand-in was asked for by name: it is known before it opens (it always does).
    static bool standInAsked();
    // The stand-in records a test tone, not silence.
    static bool standInRecordsTestTone();
    // The open device gave no usable input (recordings are silent), and why.
    static bool inputUnavailable();
    static const Error& inputError();
};
