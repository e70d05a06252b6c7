#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Whether the sound the user hears comes out of headphones: the active port of the
// sound server's default output (PulseAudio, or PipeWire through its PulseAudio
// interface). A port whose type is headphones or headset, or whose name says
// "headphones", counts as headphones; any other active port does not. No server, no
// default output or no port means we cannot tell, and rules that depend on the answer
// then do nothing: they never act on a guess.
//
// Asks the server afresh on every call, waiting at most about a second; never starts
// a server. Any thread but the render thread.

#include <functional>
#include <optional>

class HeadphoneDetector {
public:
    // True or false when the server says; none when it cannot be told.
    static std::optional<bool> headphonesInUse();

    // Tests answer in place of the server; an empty function asks the server again.
    static void setOverride(std::function<std::optional<bool>()> answer);
};
