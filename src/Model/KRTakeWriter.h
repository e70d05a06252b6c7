#pragma once

// Turns what a sound recorder recorded into takes in a session folder: one mono segment
// file per channel of each take, named N.0.wav, N.1.wav... after a unique name N in the
// folder, each the 46-byte header (channels 1, RIFF size = data + 38, data size at 42)
// and the channel's samples. Chunks that start where the take so far ends (within one
// sample period) are appended to it, so a recording that rolled over to new chunks is
// one take; a chunk begun by a seek or a re-arming starts a take of its own. Each take
// starts `latencyAllowance` seconds before its recording.
//
// Every open, write and close is checked, and the headers carry the bytes actually
// written. A take that cannot be written completely is not made: its partial files are
// removed, its chunks keep their temporary files (their paths are logged) and the error
// is reported; the other takes are made. A take is written with plain writes straight
// from the chunks' mappings, one pass over its samples.
//
// Any thread but the render thread, on chunks nothing else uses any more (the recorder
// has stopped). The segments come back unshared: the caller adds them to the track on
// the main thread.

#include "AudioTypes.h"
#include "Error.h"

#include <filesystem>
#include <memory>
#include <vector>

class KRAudioSegment;
class KRMutableAudioSegment;

class KRTakeWriter {
public:
    struct Result {
        std::vector<std::shared_ptr<KRAudioSegment>> takes;
        std::vector<Error> errors;
    };

    // `format` is the track's (the headers are made from it); `sampleRate` the rate the
    // chunks were recorded at. Every chunk is closed: its temporary files go when its take
    // was written and stay otherwise.
    static Result writeTakes(const std::vector<std::shared_ptr<KRMutableAudioSegment>>& chunks,
        const StreamDescription& format, double sampleRate, const std::filesystem::path& folder,
        double latencyAllowance);
};
