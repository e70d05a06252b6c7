#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The desktop's output volume: the volume of the sound server's default output
// (PulseAudio, or PipeWire through its PulseAudio interface), 0 to 1 where 1 is the
// server's normal level. With no server there is no system volume: the reader answers
// none and the setter false, and the volume control is hidden.
//
// Asks the server afresh on every call, waiting at most about a second; never starts
// a server. Any thread but the render thread.

#include <functional>
#include <optional>

class SystemVolume {
public:
    // The average of the default output's channels; none without a server or output.
    static std::optional<float> outputVolume();
    // Every channel of the default output to `volume` (clamped to 0..1).
    static bool setOutputVolume(float volume);

    // Tests answer in place of the server; empty functions ask the server again.
    struct Override {
        std::function<std::optional<float>()> read;
        std::function<bool(float)> write;
    };
    static void setOverride(Override answer);
};
