#pragma once

// One preview at a time (a file of the import browsers, a kit's loop, a radio
// station), decoded off the render thread and mixed into the engine's output, so it
// never opens a second stream on a device the engine holds. Starting a preview stops
// the one playing. When a preview ends by itself, "PreviewPlayer.didFinish" is posted
// on the main thread with the player as its object.
//
// How it plays: a decoder thread reads the source through the project's decode loop
// (resampled to the device's rate) into a ring; the device cycle adds the ring to its
// output (VNOutputMixSource). While the engine has no device open, the player opens
// one of its own, output only, for the preview's length. Network sources are http or
// https only, read with FFmpeg's protocols limited to "http,https,tcp,tls". A preview
// that stopped because its source could not be read (an https certificate refused, a
// stream that is no audio, a dropped connection) ends with the user info
// {"Failed": true} on its notification.
//
// Main thread only.

#include "Error.h"

#include <memory>
#include <string>

inline constexpr const char* kKRPreviewPlayerDidFinishNotification = "PreviewPlayer.didFinish";
inline constexpr const char* kKRPreviewPlayerFailedKey = "Failed";

class Timer;

class KRPreviewPlayer {
public:
    static KRPreviewPlayer& shared();
    ~KRPreviewPlayer();

    // A local path (or a "file:" URL), or an http or https URL (any other scheme is
    // refused). False, with the reason, when the preview cannot start; nothing plays then.
    bool play(const std::string& location, Error* error);
    void stop();
    bool isPlaying() const;
    // What play() was last given while it plays; empty otherwise.
    const std::string& location() const { return m_location; }

    // Linear gain of previews, 1.0 at start.
    float volume() const;
    void setVolume(float volume);

    struct Stream;
    struct Output;

private:
    KRPreviewPlayer();
    void checkEnded();

    std::string m_location;
    std::unique_ptr<Stream> m_stream;
    std::unique_ptr<Output> m_output;
    std::shared_ptr<Timer> m_watch;
    float m_volume = 1.0f;
};
