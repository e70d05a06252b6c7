#pragma once

// Saving and closing a session, the part no screen is needed for (the screens ask the
// user first, then call these):
//
// - the folder a session belongs in: its present folder while that still matches its
//   title, else a free name in Documents;
// - saving a titled session: written in place on the main thread, then moved to its new
//   folder (after a rename) on a background queue, and remembered under
//   "LastSessionURL". Renaming the current session stops the transport and takes the
//   session down on the main thread before the folder moves; the moved session is
//   reopened and made current again on the main thread;
// - closing: the session is taken down (when current), then saved or its folder deleted;
//   a close that fails puts it back, so nothing of it is lost.
//
// Completions run exactly once, on the main thread; a failure's error says in words what
// went wrong. The model and the manager outlive every flow. Main thread only.

#include "Error.h"

#include <filesystem>
#include <functional>
#include <memory>

class KRModel;
class KRSessionManager;
class KRSoundSession;

class KRSessionSaver {
public:
    using Completion = std::function<void(bool success, const Error& error)>;

    // The answer of a prompt the user cancelled: NSCocoaErrorDomain 3072.
    static constexpr int kCancelledByUserCode = 3072;
    static Error cancelledByUser();
    static bool isCancelledByUser(const Error& error);
    static Error noSession();

    KRSessionSaver(KRModel& model, KRSessionManager& manager)
        : m_model(model)
        , m_manager(manager)
    {
    }

    // The folder the session should live in.
    std::filesystem::path recommendedURL(const KRSoundSession& session) const;
    // Writes the session into its present folder, then moves that folder to `url` when
    // it differs, and remembers `url` under "LastSessionURL". Any thread; the session
    // must not be edited meanwhile.
    bool saveAtURL(KRSoundSession& session, const std::filesystem::path& url, Error* error) const;

    // Saves a titled session to its recommended folder and ends the model's saving state.
    void save(const std::shared_ptr<KRSoundSession>& session, Completion completion) const;

    // What a close does without asking: a titled session is saved; an untitled one is
    // deleted when it holds nothing (no author, genre or track) or nobody changed it
    // since it was started (KRSessionManager::isUntouched), with nothing to undo or redo
    // and no take being saved; any other untitled one needs the user's answer.
    enum class Close { Save, Delete, Ask };
    Close closeWithoutAsking(const KRSoundSession& session) const;
    // Takes the session down (when current), then saves it or deletes its folder; on
    // failure the session is current again.
    void closeBySaving(const std::shared_ptr<KRSoundSession>& session, Completion completion) const;
    void closeByDeleting(const std::shared_ptr<KRSoundSession>& session, Completion completion) const;

    // Makes a new 44100 Hz, 16-bit session with its default track current, with an empty
    // undo history; false with `error` filled when none could be made.
    bool makeFreshSession(Error* error = nullptr) const;

private:
    // Takes the session down and gives `completion` one that puts it back on failure.
    Completion takeDown(const std::shared_ptr<KRSoundSession>& session, Completion completion) const;
    void saveDetached(const std::shared_ptr<KRSoundSession>& session, Completion completion) const;

    KRModel& m_model;
    KRSessionManager& m_manager;
};
