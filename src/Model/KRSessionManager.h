#pragma once

// Session folders: creating a new session with its folder and default buses, adding the
// default input track, reading a folder into a session and writing a session back.
//
// A session folder holds "Session.json", "Buses.json", "Tracks.json", "Automation.json",
// the segments' mono WAV files and one ".mid" file per music segment. Every name stored
// in the files is one plain path component inside the folder; anything else fails the
// open.
//
// Saving is all or nothing. The new JSON and MIDI files are first written complete
// beside their targets (".<name>.saving"), then one commit file (".save-commit") names
// them, then each replaces its target. A save that stops before the commit file exists
// leaves the previous files untouched; one that stops after it is finished by the next
// open. So a session folder always opens as the last save or the one before it, and a
// failed save (a MIDI file or a JSON file that cannot be written) changes nothing.
//
// Opening reads nothing it cannot check: a JSON file that does not parse, a value beyond
// the limits the model's setters hold it to (KRStoredValues: a sample rate of 0, a
// sample format other than 8, 16, 24 or 32, a time past a day), or a file name that
// leads out of the folder fail the open with NSCocoaErrorDomain -2 and write nothing;
// every such check comes before the buses reach the model, so a refused open leaves the
// model as it was. A level (volume, send level, automation value) or tempo outside the
// range the controls give it is brought within it, logged, and the user told; a pan is
// brought within and logged. A segment file the
// folder lacks is first brought back from the undo folder. A segment whose file is still
// missing, or cannot be read (a MIDI file that does not parse, a WAV file shorter than
// its byte range), never goes: the track keeps it aside as the file gave it, silent, and
// every save writes it back unchanged, so putting the file back restores the segment.
// The user is told which files are missing and which cannot be read. The samples each
// segment of a float session plays are held to the rule the import holds a file to
// (they are numbers): a file with samples that are not is marked, so that they play and
// export as silence, and the user is told once which files hold some. Opening registers
// no undo.
//
// Threads: any thread but the render thread, one call at a time per session. Opening
// registers effect instances with the model (the model locks its registries); adding
// the default track uses the model's current session and belongs to the main thread.

#include "Error.h"
#include "KRTakeJournal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KRModel;
class KRSoundSession;
class KRSoundTrack;
class Value;

// Segment files a session names that its folder lacks, or holds but cannot read.
struct KRUnavailableFiles {
    std::vector<std::string> missing;
    std::vector<std::string> unreadable;
    bool empty() const { return missing.empty() && unreadable.empty(); }
    // What the user is told: the files by name (the first few), and that their segments
    // are kept and come back once the files are back in `folder`.
    std::string message(const std::filesystem::path& folder) const;
};

class KRSessionManager {
public:
    static constexpr const char* kSessionFileName = "Session.json";
    static constexpr const char* kBusesFileName = "Buses.json";
    static constexpr const char* kTracksFileName = "Tracks.json";
    static constexpr const char* kAutomationFileName = "Automation.json";
    static constexpr const char* kSessionExtension = "vtpr";

    // The shared model's own manager (KRModel::sessionManager()).
    static KRSessionManager& sharedManager();
    // A manager working with `model` (the model makes its own; tests may make more).
    explicit KRSessionManager(KRModel& model);

    // A new untitled session at `<autosaved information>/<UUID>` with the buses "REVERB"
    // and "DELAY", already written; none when its folder cannot be made, or for a rate or
    // format a session file does not hold (KRStoredValues). Its delay starts from its own
    // settings (KRModel::resetEffectsForNewSession), as every new session does.
    std::shared_ptr<KRSoundSession> createSessionWithSampleRate(uint32_t sampleRate, int32_t format);

    // Adds a mono track to the model's current session; it takes the input "mic" and is
    // armed unless another track has "mic". A new untitled session is marked as started
    // with it (markStarted). Main thread.
    bool addDefaultTrack();

    // A digest of what a user can change in `session`: its content signature and the
    // settings of the effects its buses and tracks name.
    uint64_t editFingerprint(const KRSoundSession& session) const;
    // What `session` holds now is what it was started with.
    void markStarted(KRSoundSession& session) const;
    // Untitled, with no author or genre, nothing recorded and just what it was started
    // with (also when saved so and opened again): closing it loses nothing.
    bool isUntouched(const KRSoundSession& session) const;

    // The session stored in `folder`, or none with `error` filled. Segment files that are
    // missing or unreadable go to `unavailable` when given (the caller tells the user);
    // without it the user is told through the interface hooks. `toldBefore`: the user was
    // told of the folder's files when it was opened before (a renamed session opened
    // again), so neither the files it lacks nor those holding samples that are not
    // numbers are told again; those samples still play as silence.
    std::shared_ptr<KRSoundSession> openSessionAtURL(const std::filesystem::path& folder, Error* error = nullptr,
        KRUnavailableFiles* unavailable = nullptr, bool toldBefore = false);
    // The segment files "Tracks.json" of `folder` names that are missing or cannot be
    // read, without opening the session (a package just unpacked). Any thread.
    static KRUnavailableFiles unavailableSegmentFiles(const std::filesystem::path& folder);

    // Takes of a recording into this session that never stopped (the process died) become
    // segments of their tracks and the session is saved (KRTakeJournal.h). Opening a
    // session runs it; the application runs it again for the session it reopens at launch.
    // Any thread but the render thread; never while the session records.
    KRTakeRecovery recoverInterruptedTakes(KRSoundSession& session);

    // Writes the four JSON files and every music segment's MIDI file; a segment file the
    // folder lacks is first written from the segment's mapping. False, nothing changed
    // on disk, when any file cannot be written.
    bool flushSession(KRSoundSession& session, Error* error = nullptr);
    // Writes the session; the caller's reference is handed over with the call.
    bool closeSession(std::shared_ptr<KRSoundSession> session, Error* error = nullptr);
    // Effects keep their settings in the bus files; there is nothing of their own to write.
    bool flushEffects(KRSoundSession& session, Error* error = nullptr);

    // `<Documents>/<safe title>.vtpr`, or "-2.vtpr", "-3.vtpr"... when the name is taken.
    std::filesystem::path recommendedURLForTitle(std::string_view title) const;
    // Whether `url` lies in the Documents folder and its name holds the safe title.
    bool isURLRecommendedForTitle(const std::filesystem::path& url, std::string_view title) const;
    // The ".vtpr" folders of the Documents folder (extension in any case).
    std::vector<std::filesystem::path> sessions() const;

    // Tests: called at each step of a save ("staged Tracks.json", "committed",
    // "replaced Tracks.json", "finished"), so a test can stop the process there.
    void setSaveStepObserver(std::function<void(const std::string& step)> observer)
    {
        m_saveStepObserver = std::move(observer);
    }

private:
    struct PendingSave;
    struct OpenState;

    // Untitled, with no author or genre and nothing recorded.
    static bool mayBeUntouched(const KRSoundSession& session);
    bool flushMeta(KRSoundSession& session, PendingSave& save, Error* error);
    bool flushBuses(KRSoundSession& session, PendingSave& save, Error* error);
    bool flushTracks(KRSoundSession& session, PendingSave& save, Error* error);
    bool flushAutomation(KRSoundSession& session, PendingSave& save, Error* error);
    bool restoreTracks(KRSoundSession& session, OpenState& state, Error* error);
    bool readAutomation(OpenState& state, Error* error);
    bool restoreBuses(KRSoundSession& session, OpenState& state, Error* error);
    void restoreAutomation(KRSoundSession& session, OpenState& state);

    bool stageJSON(KRSoundSession& session, PendingSave& save, const char* name, const Value& value,
        const char* withoutDetails, Error* error);
    bool writeMissingSegmentFiles(KRSoundSession& session, Error* error);
    void step(const std::string& name) const;

    KRModel& m_model;
    std::function<void(const std::string&)> m_saveStepObserver;
};

// Finishes or rolls back a save that stopped part way (see the top of this file):
// replaces the targets named by a commit file, then removes every staged file left.
// Opening does this first; exposed for the shell's own checks.
void KRFinishInterruptedSave(const std::filesystem::path& folder);

// Whether `name` is one plain path component: not empty, not "." or "..", no "/".
bool KRIsPlainFileName(std::string_view name);

// `<folder>/<safe title>.<extension>`, or the safe title with "-2", "-3"... before the
// extension when an entry of that name exists (a plain file counts).
std::filesystem::path KRFreeItemURL(const std::filesystem::path& folder, std::string_view title, const char* extension);
