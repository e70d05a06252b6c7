/*
 * The add menu's controller. Its constructor binds each row's action name to a method, and
 * cellForRow reads the same "action" key to enable or disable rows. Each import method builds a
 * screen and hands it to push, which puts it on the owning navigation controller or shows it as a
 * form sheet. Chosen files end in importSound, which wraps KRTrackImport::importFile so the
 * outcome is told to the user before the caller's completion runs. runImport shows a modal
 * progress view, runs the work on a background queue and hides the progress on the main run loop
 * once the work calls done.
 */
#include "KRImportViewController.h"

#include "GlobalQueue.h"
#include "KRDocumentsImportController.h"
#include "KRDropboxImportController.h"
#include "KRModel.h"
#include "KRNewSessionViewController.h"
#include "KRServiceCredentials.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KRiPodLibraryImportController.h"
#include "MainRunLoop.h"
#include "ModalProgressView.h"
#include "VNBlockAlertView.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNPopoverController.h"
#include "VNTableViewCell.h"
#include "VnLoopsListViewController.h"
#include "WorkProgress.h"

#include <QLabel>

namespace fs = std::filesystem;

namespace {

// Nothing is shown when describe returns no text. The title depends on succeeded, so a result that
// succeeded yet left something out reads "Import Incomplete" rather than "Import Failed".
void tellOutcome(const KRTrackImportResult& result)
{
    const std::string message = KRTrackImport::describe(result);
    if (message.empty())
        return;
    auto* alert
        = new VNBlockAlertView(result.succeeded() ? QObject::tr("Import Incomplete") : QObject::tr("Import Failed"),
            QString::fromStdString(message), nullptr, QObject::tr("OK"), {});
    alert->setObjectName("importOutcomeAlert");
    alert->show(nullptr);
}

} // namespace

KRImportViewController::KRImportViewController(KRModel& model, QObject* parent)
    : KRSessionController(model, "KRImportViewController", parent)
{
    setTitle(tr("New"));
    setContentSizeForViewInPopover({ 280, 400 });
    registerAction("importFromiPodLibrary:", [this](QObject*) { importFromiPodLibrary(); });
    registerAction("importFromDropBox:", [this](QObject*) { importFromDropBox(); });
    registerAction("importFromDocumentsFolder:", [this](QObject*) { importFromDocumentsFolder(); });
    registerAction("openVNLoops:", [this](QObject*) { openVNLoops(); });
    registerAction("createNewTrack:", [this](QObject*) { createNewTrack(); });
    registerAction("createNewSession:", [this](QObject*) { createNewSession(); });
}

// Every row except "createNewSession:" needs an open session. The Dropbox check runs after that
// one, so its reason replaces the session tip even when there is also no session.
VNTableViewCell* KRImportViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = KRSessionController::cellForRow(table, indexPath);
    const std::string action = informationForCellAtIndexPath(indexPath)["action"].stringValue();
    const bool needsSession = action != "createNewSession:";
    const bool hasSession = model().currentSession() != nullptr;
    bool enabled = !needsSession || hasSession;
    QString tip = enabled ? QString() : tr("Open or create a session first");
    if (action == "importFromDropBox:" && !KRDropboxImportController::isAvailable()) {
        enabled = false;
        tip = QString::fromStdString(KRServiceCredentials::unavailableReason(KRService::Dropbox));
    }
    cell->setEnabled(enabled);
    cell->setToolTip(tip);
    return cell;
}

// The screen goes onto the navigation controller only when this menu's parent is one; otherwise it
// is shown as a form sheet.
void KRImportViewController::push(VNViewController* screen)
{
    if (auto* navigation = qobject_cast<VNNavigationController*>(parent()))
        navigation->pushViewController(screen, true);
    else
        presentFormSheet(screen);
}

void KRImportViewController::dismissPopover()
{
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(true);
}

void KRImportViewController::importFromiPodLibrary()
{
    auto* library = new KRiPodLibraryImportController(model());
    library->setContentSizeForViewInPopover(importScreenSize());
    library->setTitle(tr("Music"));
    push(library);
}

void KRImportViewController::importFromDropBox()
{
    // The factory may return null; then no screen is pushed.
    VNViewController* screen = KRDropboxImportController::controller(model());
    if (!screen)
        return;
    screen->setContentSizeForViewInPopover(importScreenSize());
    screen->setTitle(tr("Dropbox"));
    push(screen);
}

void KRImportViewController::importFromDocumentsFolder()
{
    KRDocumentsImportController* documents = KRDocumentsImportController::controller();
    documents->setContentSizeForViewInPopover(importScreenSize());
    documents->setTitle(tr("Documents"));
    // This menu becomes the documents screen's delegate, so a file picked there is handled here
    // rather than by that screen.
    documents->setDelegate(this);
    push(documents);
}

void KRImportViewController::openVNLoops()
{
    auto* loops = new VnLoopsListViewController(model(), VnLoopsListViewController::storedLoopNames());
    loops->setTitle(tr("Loops"));
    // Loops use this menu's own size, not importScreenSize.
    loops->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    push(loops);
}

void KRImportViewController::createNewTrack()
{
    // The lambda captures the model rather than this controller and finds the popover from the
    // list itself. The tapped row's index is the kind passed to addEmptyTrack.
    auto* kinds = new VNListViewController(
        { tr("Mono/Voice"), tr("Stereo"), tr("MIDI") }, [&model = model()](VNListViewController* list, size_t index) {
            addEmptyTrack(model, index);
            if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(list))
                popover->dismissPopoverAnimated(true);
        });
    kinds->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    kinds->setOptimizesContentSize(false);
    kinds->setTitle(tr("New Track"));
    kinds->setObjectName("newTrackKinds");
    push(kinds);
}

bool KRImportViewController::addEmptyTrack(KRModel& model, size_t kind)
{
    const auto& session = model.currentSession();
    // Without a session, or with an index past "MIDI", nothing is made and no alert is shown.
    if (!session || kind > 2)
        return false;
    // The factory's type is the kind plus one: 0 gives type 1, 2 gives type 3.
    auto track = KRTrackFactory::trackOfType(int32_t(kind) + 1, session->sampleFormat(), session->sampleRate());
    if (track && model.addTrack(track))
        return true;
    // Failing either to make the track or to add it is reported as one dropped track, which gives
    // tellOutcome something to describe.
    KRTrackImportResult result;
    result.dropped = 1;
    tellOutcome(result);
    return false;
}

void KRImportViewController::createNewSession()
{
    presentFormSheet(new KRNewSessionViewController(model()));
    dismissPopover();
}

void KRImportViewController::importSound(KRModel& model, const KRTrackImport::Target& target,
    const KRImportSource& source, KRTrackImport::Completion completion)
{
    // The completion is moved into the callback, and tellOutcome runs before it, so the user's
    // alert does not depend on the caller.
    KRTrackImport::importFile(
        model, target, source, [completion = std::move(completion)](const KRTrackImportResult& result) {
            tellOutcome(result);
            if (completion)
                completion(result);
        });
}

void KRImportViewController::playableItemsViewControllerDidSelectItem(
    KRPlayableItemsViewController* list, const KRPlayableItem& item)
{
    // Playback in the list stops before the import starts.
    list->stop();
    const fs::path file = item.URL;
    // The file in Documents stays where it is.
    runImport(model(), [&model = model(), file](const KRTrackImport::Target& target, std::function<void()> done) {
        importSound(model, target, file, [done](const KRTrackImportResult&) { done(); });
    });
}

void KRImportViewController::runImport(KRModel& model, ImportWork work)
{
    // Held through a QPointer so the dismissal posted later skips a progress view that has already
    // been destroyed.
    QPointer<ModalProgressView> progress = ModalProgressView::progressView();
    progress->textLabel()->setText(tr("Importing Media..."));
    progress->presentInRootViewController();
    // The target is taken here, on the main thread, before the work moves to the background queue.
    KRTrackImport::Target target = KRTrackImport::target(model);
    // One WorkProgress is shared: the import reports through target.progress, the view reads its
    // fraction and its cancel button calls cancel on it.
    auto tracked = std::make_shared<WorkProgress>();
    target.progress = tracked;
    progress->trackProgress([tracked] { return tracked->fraction(); }, [tracked] { tracked->cancel(); });
    GlobalQueue::async(
        [target, work = std::move(work), progress] {
            // done may be called from any thread; it only posts the dismissal to the main run
            // loop.
            work(target, [progress] {
                MainRunLoop::main().dispatchAsync([progress] {
                    if (progress)
                        progress->dismiss();
                });
            });
        },
        QueuePriority::Background);
}
