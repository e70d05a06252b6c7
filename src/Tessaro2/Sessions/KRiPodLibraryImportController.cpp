/*
 * Shows one row per query that the table scheme defines; a row's "showQuery:" action pushes a
 * playable list of the music folder's songs. Each query name is first checked with `sortForQuery`
 * on an empty list. After that the folder is scanned and sorted on a background queue, and the
 * list is filled on the main thread. Choosing a song hands a job to
 * `KRImportViewController::runImport`. The job converts the song into a temporary file, imports
 * that through the delegate or directly into the model, and then removes the temporary file.
 */
#include "KRiPodLibraryImportController.h"

#include "GlobalQueue.h"
#include "KRImportViewController.h"
#include "KRModel.h"
#include "KRMusicLibrary.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "ModalProgressView.h"
#include "VNBlockAlertView.h"
#include "VNNavigationController.h"
#include "VNTableViewCell.h"

#include <QLabel>
#include <QPointer>

namespace fs = std::filesystem;

KRiPodLibraryImportController::KRiPodLibraryImportController(KRModel& model, QObject* parent)
    : VNTableViewController(QString("KRiPodLibraryImportController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
{
    setTitle(tr("Music"));
    registerAction("showQuery:", [this](QObject* sender) {
        // The tapped cell's scheme row supplies both the query name and the untranslated title.
        const Value row = informationForCell(qobject_cast<VNTableViewCell*>(sender));
        showQuery(QString::fromStdString(row["query"].stringValue()), tr(row["Title"].stringValue().c_str()));
    });
}

VNTableViewCell* KRiPodLibraryImportController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = VNTableViewController::cellForRow(table, indexPath);
    const Value row = informationForCellAtIndexPath(indexPath);
    // The query name doubles as the cell's object name, so cells can be found as "songs", "albums"
    // and so on.
    cell->setObjectName(QString::fromStdString(row["query"].stringValue()));
    cell->setAccessibleName(tr(row["Title"].stringValue().c_str()));
    return cell;
}

KRPlayableItemsViewController* KRiPodLibraryImportController::showQuery(const QString& query, const QString& title)
{
    std::vector<KRMusicLibrary::Song> probe;
    // Sorting an empty list only tests whether the name is a known query; on false no list is
    // built or pushed.
    if (!KRMusicLibrary::sortForQuery(query.toStdString(), probe)) {
        logLine("The music library has no query \"%s\"", qPrintable(query));
        return nullptr;
    }
    auto* list = new KRPlayableItemsViewController;
    list->setTitle(title);
    list->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    list->setDelegate(this);
    // The list shows its loading state until the callback below gives it items or a failure.
    list->setLoading(true);
    // If the list is popped and deleted before the scan ends, the scanned songs are dropped.
    QPointer<KRPlayableItemsViewController> target(list);
    const std::string name = query.toStdString();
    GlobalQueue::asyncThenMain(
        [name] {
            std::vector<KRMusicLibrary::Song> songs = KRMusicLibrary::scan(KRMusicLibrary::musicFolder());
            // The same query orders the freshly scanned songs.
            KRMusicLibrary::sortForQuery(name, songs);
            return songs;
        },
        [target](std::vector<KRMusicLibrary::Song> songs) {
            if (!target)
                return;
            std::vector<KRPlayableItem> items;
            for (const auto& song : songs) {
                KRPlayableItem item;
                item.title = QString::fromStdString(song.title);
                item.artist = QString::fromStdString(song.artist);
                item.album = QString::fromStdString(song.album);
                item.duration = song.duration;
                item.URL = song.path.string();
                items.push_back(std::move(item));
            }
            // An empty music folder gets a message naming its path instead of an empty list.
            if (items.empty())
                target->setFailure(
                    tr("No songs in %1").arg(QString::fromStdString(KRMusicLibrary::musicFolder().string())));
            else
                target->setItems(std::move(items));
        },
        QueuePriority::Background);
    // The list is pushed only when this screen sits in a navigation controller; it is returned
    // either way.
    if (auto* navigation = qobject_cast<VNNavigationController*>(parent()))
        navigation->pushViewController(list, true);
    return list;
}

void KRiPodLibraryImportController::playableItemsViewControllerDidSelectItem(
    KRPlayableItemsViewController* list, const KRPlayableItem& item)
{
    // Stops the list's playback before the import starts.
    list->stop();
    const fs::path song = item.URL;
    // Local copies, so the job captures the delegate and the model rather than this controller.
    KRImportControllerDelegate* sink = m_delegate;
    KRModel& model = m_model;
    KRImportViewController::runImport(
        model, [&model, song, sink](const KRTrackImport::Target& target, std::function<void()> done) {
            Error error;
            const fs::path converted = KRMusicLibrary::exportToTemporaryFile(song, &error);
            // An empty path means the conversion failed. The alert goes to the main run loop, and
            // `done()` is still called so `runImport` can finish.
            if (converted.empty()) {
                MainRunLoop::main().dispatchAsync([error] { VNBlockAlertView::showError(error); });
                done();
                return;
            }
            const auto imported = [done](const KRTrackImportResult&) { done(); };
            // The conversion is our copy; the user chose the song.
            const KRImportSource source(converted, song.filename().string());
            if (sink)
                sink->importControllerDidImportSoundAtURL(nullptr, target, source, imported);
            else
                KRImportViewController::importSound(model, target, source, imported);
            // Used up by the import: only our own copy goes.
            std::error_code ec;
            // The temporary file goes after the handoff; a failure to remove it is ignored.
            fs::remove(converted, ec);
        });
}
