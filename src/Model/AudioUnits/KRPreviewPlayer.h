#pragma once

// One preview at a time (a file of the import browsers, a kit's loop, a radio
// station), decoded off the render thread and mixed into the engine's output, so it
// never opens a second stream on a device the engine holds. Starting a preview stops
// the one playing. When a preview ends by itself, "PreviewPlayer.didFinish" is posted
// on the main thread with the player as its object.
//
// Main thread only.

#include "Error.h"

#include <string>

inline constexpr const char* kKRPreviewPlayerDidFinishNotification = "PreviewPlayer.didFinish";

class KRPreviewPlayer {
public:
    static KRPreviewPlayer& shared();

    // A local path, or an http or https URL (any other scheme is refused).
    bool play(const std::string& location, Error* error);
    void stop();
    bool isPlaying() const;
    // What play() was last given while it plays; empty otherwise.
    const std::string& location() const { return m_location; }

private:
    std::string m_location;
};
