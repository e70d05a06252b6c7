#include "KRAudioFileOpener.h"

#include "FileURL.h"
#include "GlobalQueue.h"
#include "KRImportReport.h"
#include "KRImportSource.h"
#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KRTrackImport.h"
#include "Localization.h"
#include "Log.h"
#include "Sandbox.h"
#include "UserInterfaceHooks.h"
#include "VNTemporaryFileURL.h"
#include "WorkProgress.h"

#include <cstdio>

namespace fs = std::filesystem;

namespace {

bool isInside(const fs::path& item, const fs::path& folder)
{
    if (folder.empty())
        return false;
    std::error_code ec;
    const fs::path canonicalFolder = fs::weakly_canonical(folder, ec);
    if (ec)
        return false;
    const fs::path canonicalItem = fs::weakly_canonical(item, ec);
    if (ec)
        return false;
    const fs::path relative = canonicalItem.lexically_relative(canonicalFolder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

void removeSystemCopy(const fs::path& item)
{
    if (!KRAudioFileOpener::isSystemCopy(item))
        return;
    std::error_code ec;
    fs::remove_all(item, ec);
    if (ec)
        logLine("Can't remove the imported copy %s: %s", item.c_str(), ec.message().c_str());
}

// What the background part of an import gives back: the tracks made, and why a file
// gave none (of a folder, every such file, one to a line).
struct Made {
    std::vector<std::shared_ptr<KRSoundTrack>> tracks;
    Error error;
};

// The failures of a folder's files as one error, each description (which names its
// file) on a line of its own; none when every file gave a track.
Error folderFailure(const std::vector<Error>& failures)
{
    if (failures.size() == 1)
        return failures.front();
    Error joined;
    for (const Error& failure : failures) {
        if (joined.description.empty())
            joined = Error { failure.domain, failure.code, {} };
        else
            joined.description += '\n';
        joined.description += failure.description;
    }
    return joined;
}

void finishImport(KRModel& model, KRImportReport& report, const std::weak_ptr<KRSoundSession>& started,
    const KRImportSource& source, Made made, bool cancelled, int shown)
{
    const fs::path& item = source.file();
    std::vector<std::shared_ptr<KRSoundTrack>>& tracks = made.tracks;
    UserInterfaceHooks::hideProgress(shown);
    if (cancelled) {
        // The user stopped it: nothing of it stays, our copy neither, and nothing more is said.
        KRAudioFileOpener::removeFilesOfTracks(tracks);
        removeSystemCopy(item);
        logLine("Import of %s cancelled", item.c_str());
        report.ended();
        return;
    }
    const std::shared_ptr<KRSoundSession> session = started.lock();
    if (!session || model.currentSession() != session) {
        // Their segment files lie in the folder of a session that is no longer current.
        KRAudioFileOpener::removeFilesOfTracks(tracks);
        logLine("Import of %s discarded: the session changed while it ran", item.c_str());
        report.failed(Error::cocoa(-1, KRTrackImport::sessionChangedText(source.shown())));
        return;
    }
    const size_t count = tracks.size();
    const size_t added = KRAudioFileOpener::addTracks(model, std::move(tracks));
    const size_t dropped = count - added;
    if (added == 0) {
        logLine("Nothing imported from %s", item.c_str());
        // Why the file gave nothing, as the import found it; the generic words only when
        // it said nothing (a MIDI file, an empty folder).
        if (dropped == 0 && !made.error.description.empty())
            report.failed(made.error);
        else
            report.failed(Error::cocoa(259,
                dropped == 0
                    ? formatString(localized("%s holds no audio that can be imported.").c_str(), source.shown().c_str())
                    : KRTrackImport::sessionFullText(source.shown())));
        return;
    }
    removeSystemCopy(item);
    // A folder's files that gave nothing are told beside those that came in.
    report.imported(dropped, made.error);
}

} // namespace

KRAudioFileOpener::KRAudioFileOpener(KRModel& model)
    : m_model(model)
    , m_report(std::make_shared<KRImportReport>())
{
}

bool KRAudioFileOpener::handleOpenURL(const std::string& url) { return startImport(url, std::nullopt); }

bool KRAudioFileOpener::handleOpenURLFromDrumlet(const std::string& url, const std::string& archiveName)
{
    return startImport(url, archiveName);
}

bool KRAudioFileOpener::startImport(const std::string& url, const std::optional<std::string>& archiveName)
{
    const std::optional<fs::path> path = FileURL::pathFromString(url);
    std::error_code ec;
    if (!path || !fs::exists(*path, ec))
        return false;
    // What the import needs of the session is read here, on the main thread; the tracks
    // come back to this very session or to none.
    const KRTrackImport::Target target = KRTrackImport::target(m_model);
    if (target.session.expired())
        return false;
    const int shown = UserInterfaceHooks::showProgress(localized("Importing Media..."));
    auto progress = std::make_shared<WorkProgress>();
    UserInterfaceHooks::trackProgress(
        shown, [progress] { return progress->fraction(); }, [progress] { progress->cancel(); });

    // A folder is known by the archive it came out of (its own name when none is said).
    const bool folder = archiveName.has_value();
    const KRImportSource source
        = folder && !archiveName->empty() ? KRImportSource(*path, *archiveName) : KRImportSource(*path);
    KRModel& model = m_model;
    m_report->begin();
    GlobalQueue::asyncThenMain(
        [source, folder, target, progress] {
            KRTrackFactory factory(target.storage);
            factory.setProgress(progress);
            Made made;
            if (folder) {
                std::vector<Error> failures;
                made.tracks = factory.tracksWithContentsOfURLOfFolder(
                    source, target.sampleFormat, target.sampleRate, &failures);
                made.error = folderFailure(failures);
            } else
                made.tracks
                    = factory.tracksWithContentsOfURL(source, target.sampleFormat, target.sampleRate, &made.error)
                          .value_or(std::vector<std::shared_ptr<KRSoundTrack>>());
            return made;
        },
        [&model, report = m_report, started = target.session, source, progress, shown](Made made) {
            finishImport(model, *report, started, source, std::move(made), progress->cancelled(), shown);
        },
        QueuePriority::Background);
    return true;
}

bool KRAudioFileOpener::isSystemCopy(const fs::path& item)
{
    return isInside(item, VNPrivateTemporaryFolder()) || isInside(item, Sandbox::documents() / "Inbox");
}

size_t KRAudioFileOpener::addTracks(KRModel& model, std::vector<std::shared_ptr<KRSoundTrack>> tracks)
{
    size_t added = 0;
    std::vector<std::shared_ptr<KRSoundTrack>> dropped;
    for (auto& track : tracks) {
        if (model.addTrack(track))
            ++added;
        else
            dropped.push_back(std::move(track));
    }
    removeFilesOfTracks(dropped);
    return added;
}

void KRAudioFileOpener::removeFilesOfTracks(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks)
{
    std::error_code ec;
    for (const auto& track : tracks)
        for (const auto& segment : track->segments())
            for (const fs::path& file : segment->sourceFileURLs())
                fs::remove(file, ec);
}
