/*
 * Carries out KRSessionSaver's save and close flows: a session is written through
 * KRSessionManager, its folder is moved to the place its title calls for, and completions are
 * posted to the main run loop. save writes on the calling thread, then a background queue moves
 * the folder and, when the current session was taken down for the move, reopens it. Closing takes
 * the current session down first and wraps the completion so that a failed save or delete makes it
 * current again.
 */
#include "KRSessionSaver.h"

#include "FileMove.h"
#include "FileURL.h"
#include "GlobalQueue.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "UserDefaults.h"

namespace fs = std::filesystem;

namespace {

// Posts rather than calls, so a completion always runs after its caller returns, even on an
// immediate failure; a null completion is skipped.
void later(const KRSessionSaver::Completion& completion, bool success, const Error& error)
{
    if (!completion)
        return;
    MainRunLoop::main().dispatchAsync([completion, success, error] { completion(success, error); });
}

// Moves the written folder to `url` (when it differs) and remembers it. Any thread, on
// a session nobody edits meanwhile.
bool relocate(KRSoundSession& session, const fs::path& url, Error* error)
{
    // Compared in normal form, so "/Docs/./Song.vtpr" and "/Docs/Song.vtpr" count as one folder
    // and nothing moves.
    if (session.url().lexically_normal() != url.lexically_normal()) {
        if (!moveItem(session.url(), url, error))
            return false;
        session.setUrl(url);
    }
    // Stored even when nothing moved, so "LastSessionURL" names the folder just written;
    // synchronize writes the defaults out at once.
    UserDefaults::standard().setString(KRLastSessionURLDefault, FileURL::absoluteString(url));
    UserDefaults::standard().synchronize();
    return true;
}

// Making a session current is no edit of the user's, whatever its observers do.
void makeCurrentUnrecorded(KRModel& model, std::shared_ptr<KRSoundSession> session)
{
    const std::shared_ptr<UndoManager>& undo = model.undo().undoManager();
    // setCurrentSession's observers may register undo actions; with registration off they stay out
    // of the user's history.
    undo->disableUndoRegistration();
    model.setCurrentSession(std::move(session));
    undo->enableUndoRegistration();
}

void removeFolder(const std::shared_ptr<KRSoundSession>& session, const KRSessionSaver::Completion& completion)
{
    std::error_code ec;
    // A session with no folder counts as a failed delete, reported as "the session has no folder".
    bool removed = !session->url().empty();
    if (removed) {
        fs::remove_all(session->url(), ec);
        removed = !ec;
    }
    if (!removed)
        logLine("Can't remove the session folder %s: %s", session->url().c_str(), ec.message().c_str());
    later(completion, removed,
        removed ? Error()
                : Error::posix(ec.value(),
                    "The session folder could not be deleted: "
                        + (ec ? ec.message() : std::string("the session has no folder"))));
}

} // namespace

Error KRSessionSaver::cancelledByUser() { return Error::cocoa(kCancelledByUserCode, "The user cancelled."); }

bool KRSessionSaver::isCancelledByUser(const Error& error)
{
    // Domain and code must both match, so a POSIX error numbered 3072 is not taken for a cancel.
    return error.domain == kCocoaErrorDomain && error.code == kCancelledByUserCode;
}

Error KRSessionSaver::noSession() { return Error::cocoa(-2, "No session is open."); }

fs::path KRSessionSaver::recommendedURL(const KRSoundSession& session) const
{
    const std::string title = session.title().value_or("");
    // The present folder is kept while its name still fits the title, so a save without a rename
    // never moves it.
    if (!session.url().empty() && m_manager.isURLRecommendedForTitle(session.url(), title))
        return session.url();
    return m_manager.recommendedURLForTitle(title);
}

bool KRSessionSaver::saveAtURL(KRSoundSession& session, const fs::path& url, Error* error) const
{
    // Relocation runs only after a complete write, so a failed write leaves the folder and
    // "LastSessionURL" as they were.
    return m_manager.flushSession(session, error) && relocate(session, url, error);
}

void KRSessionSaver::save(const std::shared_ptr<KRSoundSession>& session, Completion completion) const
{
    if (!session) {
        later(completion, false, noSession());
        return;
    }
    KRModel* model = &m_model;
    KRSessionManager* manager = &m_manager;
    // The one path that sets the saving state; the write failure below and the final main-thread
    // block both clear it.
    model->setIsSessionSavingState(true);
    const fs::path target = recommendedURL(*session);
    const bool moves = session->url().lexically_normal() != target.lexically_normal();
    // Only the current session is stopped and taken down; any other session that moves is
    // relocated while the transport keeps running.
    const bool takenDown = moves && session == model->currentSession();
    if (takenDown) {
        // The folder must not move under a running graph or a session on screen.
        model->stop();
        model->setCurrentSession(nullptr);
    }
    // Written here, where the session is edited, so no edit races the writer.
    Error error;
    if (!manager->flushSession(*session, &error)) {
        model->setIsSessionSavingState(false);
        later(completion, false, error);
        return;
    }
    // Raw pointers are captured because the model and manager outlive every flow; the shared
    // session pointer keeps the session alive until the move ends.
    GlobalQueue::async(
        [model, manager, session, target, takenDown, completion] {
            Error relocateError;
            bool saved = relocate(*session, target, &relocateError);
            std::shared_ptr<KRSoundSession> reopened;
            if (saved && takenDown) {
                Error openError;
                // Files it lacks, and files holding corrupt samples, were told
                // when it was opened; they are kept as they were.
                constexpr bool toldBefore = true;
                // The reopened session is a new object read from the moved folder; the old one is
                // not made current again.
                reopened = manager->openSessionAtURL(target, &openError, nullptr, toldBefore);
                if (!reopened)
                    logLine(
                        "Can't reopen the renamed session at %s: %s", target.c_str(), openError.description.c_str());
            }
            MainRunLoop::main().dispatchAsync([model, takenDown, reopened, saved, relocateError, completion] {
                bool success = saved;
                Error result = relocateError;
                // For a session that was taken down, success needs both the move and the reopen;
                // otherwise it is the move's result alone.
                if (takenDown && saved) {
                    success = reopened != nullptr;
                    // Made current only while nothing else is, so a session opened in the meantime
                    // is not replaced.
                    if (reopened && !model->currentSession())
                        makeCurrentUnrecorded(*model, reopened);
                    if (!reopened)
                        result = Error::cocoa(-2, "The renamed session could not be opened again.");
                }
                model->setIsSessionSavingState(false);
                if (completion)
                    completion(success, result);
            });
        },
        QueuePriority::Background);
}

KRSessionSaver::Close KRSessionSaver::closeWithoutAsking(const KRSoundSession& session) const
{
    // A titled session is always saved, whether or not it changed.
    if (session.title())
        return Close::Save;
    // An untitled session that holds nothing is deleted without looking at the undo history.
    if (!session.author() && !session.genre() && session.tracks().empty())
        return Close::Delete;
    const UndoManager& undo = *m_model.undo().undoManager();
    const bool current = &session == m_model.currentSession().get();
    // Recording or saving takes only blocks deletion when this session is the current one.
    if (m_manager.isUntouched(session) && !undo.canUndo() && !undo.canRedo()
        && !(current && (m_model.recording() || m_model.isSavingTakes())))
        return Close::Delete;
    return Close::Ask;
}

KRSessionSaver::Completion KRSessionSaver::takeDown(
    const std::shared_ptr<KRSoundSession>& session, Completion completion) const
{
    KRModel* model = &m_model;
    // Noted before it is taken down, so the wrapped completion knows whether to restore it.
    const bool wasCurrent = session == model->currentSession();
    if (wasCurrent) {
        model->stop();
        model->setCurrentSession(nullptr);
    }
    // A close that fails puts the session back, so nothing of it is lost.
    return [model, session, wasCurrent, completion = std::move(completion)](bool success, const Error& error) {
        // Restored only while nothing else has become current.
        if (!success && wasCurrent && !model->currentSession())
            makeCurrentUnrecorded(*model, session);
        if (completion)
            completion(success, error);
    };
}

void KRSessionSaver::closeBySaving(const std::shared_ptr<KRSoundSession>& session, Completion completion) const
{
    if (!session) {
        later(completion, false, noSession());
        return;
    }
    saveDetached(session, takeDown(session, std::move(completion)));
}

void KRSessionSaver::closeByDeleting(const std::shared_ptr<KRSoundSession>& session, Completion completion) const
{
    if (!session) {
        later(completion, false, noSession());
        return;
    }
    removeFolder(session, takeDown(session, std::move(completion)));
}

// The session is not current (taken down or never was): written and moved off the
// main thread.
void KRSessionSaver::saveDetached(const std::shared_ptr<KRSoundSession>& session, Completion completion) const
{
    // The target is worked out on the main thread, where the title is read, before the background
    // work starts.
    const fs::path target = recommendedURL(*session);
    GlobalQueue::async(
        [saver = *this, session, target, completion] {
            Error error;
            const bool saved = saver.saveAtURL(*session, target, &error);
            later(completion, saved, error);
        },
        QueuePriority::Background);
}

bool KRSessionSaver::makeFreshSession(Error* error) const
{
    std::shared_ptr<KRSoundSession> session = m_manager.createSessionWithSampleRate(44100, 16);
    if (!session)
        return fail(error, Error::cocoa(-1, "A new session could not be created."));
    const std::shared_ptr<UndoManager>& undo = m_model.undo().undoManager();
    undo->disableUndoRegistration();
    // The undo history is cleared and the default track added with registration off, so the fresh
    // session starts with nothing to undo.
    undo->removeAllActions();
    m_model.setCurrentSession(session);
    m_manager.addDefaultTrack();
    undo->enableUndoRegistration();
    return true;
}
