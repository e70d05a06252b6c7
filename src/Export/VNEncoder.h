#pragma once

// What every file encoder offers its callers (the MP3 encoder, the still-image video
// encoder): a source file, a destination file, and one asynchronous encode.
//
// Configure, then call encodeWithProgress once, from one thread (the main thread, or
// the renderer's for its MP3 step); the encoder keeps itself alive until its completion
// has run. Progress calls (0..1) run on the main queue; the completion runs once on the
// main queue after the last of them, with no error on success. Every failure reaches
// the completion: none ends silently.

#include "Error.h"

#include <filesystem>
#include <functional>
#include <optional>

class VNEncoder {
public:
    using Progress = std::function<void(float)>;
    using Completion = std::function<void(std::optional<Error>)>;

    virtual ~VNEncoder() = default;

    // Starts the work and returns at once.
    virtual void encodeWithProgress(Progress progress, Completion completion) = 0;
    // Asks a started encode to stop soon, from any thread: an encoder that can stop
    // completes with an error and leaves no output (the previous destination file stays
    // as it was). The default runs to its end.
    virtual void cancel() { }

    const std::filesystem::path& sourceURL() const { return m_sourceURL; }
    void setSourceURL(std::filesystem::path url) { m_sourceURL = std::move(url); }
    const std::filesystem::path& destinationURL() const { return m_destinationURL; }
    void setDestinationURL(std::filesystem::path url) { m_destinationURL = std::move(url); }

protected:
    std::filesystem::path m_sourceURL;
    std::filesystem::path m_destinationURL;
};
