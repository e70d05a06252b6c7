/*
 * Reads a chosen file into tracks on the calling thread, then hands the outcome to the main run
 * loop, where the tracks are added to the model and a result goes to the completion. target
 * records the current session's storage folder, sample format and rate, and a weak reference to
 * the session itself, so that the later step can tell whether that session is gone or replaced.
 * importFile reduces every outcome of the read to one error (or none) and a track list before
 * dispatching. The dispatched block drops tracks whose session is no longer current and counts
 * what the model's track limit refused. describe and the text helpers turn a result into the
 * message shown to the user.
 */
#include "KRTrackImport.h"

#include "KRAudioFileOpener.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "WorkProgress.h"

namespace fs = std::filesystem;

// Without a current session the target keeps its defaults (16, 44100) and an empty weak session,
// which importFile treats as expired and reports as no open session.
KRTrackImport::Target KRTrackImport::target(const KRModel& model)
{
    Target target;
    const std::shared_ptr<KRSoundSession>& session = model.currentSession();
    if (!session)
        return target;
    target.session = session;
    // An unsaved session has an empty url, so storage stays empty and the factory falls back to
    // its temporary folder.
    if (!session->url().empty())
        target.storage = session->url();
    target.sampleFormat = session->sampleFormat();
    target.sampleRate = session->sampleRate();
    return target;
}

void KRTrackImport::importFile(
    KRModel& model, const Target& target, const KRImportSource& source, Completion completion)
{
    const fs::path& file = source.file();
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    Error error;
    bool cancelled = false;
    // An expired weak pointer covers both cases: no session when the target was read, and a
    // session released since then.
    if (target.session.expired()) {
        error = Error::cocoa(-1, localized("No session is open to import into."));
    } else {
        KRTrackFactory factory(target.storage);
        factory.setProgress(target.progress);
        Error importError;
        auto made = factory.tracksWithContentsOfURL(source, target.sampleFormat, target.sampleRate, &importError);
        // Cancellation is read from the progress after the read, not from importError, so tracks a
        // cancelled read still returned have their new segment files removed here instead of being
        // handed on.
        cancelled = target.progress && target.progress->cancelled();
        if (cancelled) {
            if (made)
                KRAudioFileOpener::removeFilesOfTracks(*made);
            error = Error::cocoa(KRAudioSegment::kImportCancelledError, localized("The import was cancelled."));
        } else if (!made) {
            // The import's own account names the file and says why.
            error = importError.description.empty() ? Error::cocoa(
                        259, formatString(localized("%s could not be read as audio.").c_str(), source.shown().c_str()))
                                                    : importError;
        } else if (made->empty()) {
            // A file that was read but gave an empty list is reported as holding no usable audio
            // rather than as unreadable.
            error = Error::cocoa(259,
                formatString(localized("%s holds no audio a track can be made of.").c_str(), source.shown().c_str()));
        } else {
            tracks = std::move(*made);
        }
    }
    if (!error.description.empty())
        logLine("Import of %s made no track: %s", file.c_str(), error.description.c_str());

    // Everything the block needs is copied or moved into it; only the model is captured by
    // reference, so the model must outlive the dispatched block.
    model.runLoop().dispatchAsync([&model, session = target.session, tracks = std::move(tracks), error, cancelled,
                                      shown = source.shown(), completion = std::move(completion)]() mutable {
        KRTrackImportResult result;
        result.error = error;
        result.shown = shown;
        result.cancelled = cancelled;
        const std::shared_ptr<KRSoundSession> started = session.lock();
        // Compared by pointer: if the session was closed and another opened, started differs from
        // the current session, and if it was released, started is null; either way the made tracks
        // are discarded.
        if (!tracks.empty() && (!started || model.currentSession() != started)) {
            // The segment files lie in the folder of a session that is no longer current.
            KRAudioFileOpener::removeFilesOfTracks(tracks);
            result.sessionChanged = true;
            result.dropped = tracks.size();
            tracks.clear();
        }
        const size_t made = tracks.size();
        // addTracks reports how many tracks it took; for example, 3 made and 1 added gives dropped
        // 2. After a session change the list is already empty, so this step adds nothing.
        result.added = KRAudioFileOpener::addTracks(model, std::move(tracks));
        result.dropped += made - result.added;
        if (completion)
            completion(result);
    });
}

std::string KRTrackImport::describe(const KRTrackImportResult& result)
{
    // The order of checks sets precedence: a cancel says nothing, a session change outranks a full
    // session, and the file's own error is used only when no track was dropped.
    if (result.cancelled)
        return {};
    if (result.sessionChanged)
        return result.shown.empty() ? localized("The session changed while the media was imported; nothing was added.")
                                    : sessionChangedText(result.shown);
    // Nothing was added and the file has a name, so the whole file was refused and the message
    // names it instead of counting tracks.
    if (result.dropped > 0 && result.added == 0 && !result.shown.empty())
        return sessionFullText(result.shown);
    if (result.dropped > 0)
        return leftOutText(result.dropped);
    return result.error.description;
}

std::string KRTrackImport::sessionFullText(const std::string& shown)
{
    return formatString(localized("%s was not added: a session holds at most %u tracks.").c_str(), shown.c_str(),
        KRModel::maxTracksNumber());
}

std::string KRTrackImport::sessionChangedText(const std::string& shown)
{
    return formatString(
        localized("%s was not added: the session changed while it was imported.").c_str(), shown.c_str());
}

std::string KRTrackImport::leftOutText(size_t count)
{
    // localizedPlural picks the singular or plural form from count; both forms take count and then
    // the track limit.
    return formatString(localizedPlural((long long)count, "%zu track was left out: a session holds at most %u tracks.",
                            "%zu tracks were left out: a session holds at most %u tracks.")
                            .c_str(),
        count, KRModel::maxTracksNumber());
}
