#pragma once

// Turns chosen audio files into tracks of the session that was current when the
// choice was made: the file is read and converted on the caller's thread (a background
// queue), its segment files written into that session's folder, and the tracks are
// added to the model on the main thread, never from the import's thread. Tracks the
// session cannot take (its limit of tracks, or a session no longer current) are
// dropped with their new segment files, and the result says so.
//
// Threads: `target` on the main thread; `importFile` on any thread but the render
// thread; the completion always on the main thread.

#include "Error.h"
#include "KRImportSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class KRModel;
class KRSoundSession;
class WorkProgress;

struct KRTrackImportResult {
    size_t added = 0;
    size_t dropped = 0; // made, but beyond the session's track limit
    bool sessionChanged = false;
    bool cancelled = false; // the user stopped it: nothing was added
    Error error; // filled when nothing could be made of the file
    std::string shown; // the file as the user knows it (KRImportSource::shown), when one was read
    bool succeeded() const { return added > 0; }
};

class KRTrackImport {
public:
    using Completion = std::function<void(const KRTrackImportResult& result)>;

    // What an import needs of the current session, read on the main thread. Empty
    // (session null) when no session is current.
    struct Target {
        std::weak_ptr<KRSoundSession> session;
        std::optional<std::filesystem::path> storage;
        int32_t sampleFormat = 16;
        uint32_t sampleRate = 44100;
        // Where the reading reports how far it is and looks whether to stop; none is fine.
        std::shared_ptr<WorkProgress> progress;
    };
    static Target target(const KRModel& model);

    // Reads the file now, on this thread; adds what it gave on the main queue, then
    // calls the completion there. A MIDI file gives no track and is reported as such.
    // The result's error names the file as the source says the user knows it.
    static void importFile(KRModel& model, const Target& target, const KRImportSource& source, Completion completion);

    // The user-facing account of a result, naming the file when nothing of it was added:
    // empty when everything was added or the user cancelled.
    static std::string describe(const KRTrackImportResult& result);
    // What the user is told of `count` tracks (at least one) a full session left out.
    static std::string leftOutText(size_t count);
    // What the user is told of a file (KRImportSource::shown) none of whose tracks was
    // added: a full session, or one that is no longer current.
    static std::string sessionFullText(const std::string& shown);
    static std::string sessionChangedText(const std::string& shown);
};
