#pragma once

// The add menu: brings audio into the current session from the music folder, Dropbox,
// the Documents folder and the stored loops, adds an empty track (mono, stereo or
// music) or starts a new session. Every chosen file ends in `importSound`: read and
// converted off the main thread, its tracks added on the main thread; what the session
// cannot take (the 96-track limit) and files that give no track are told to the user.
//
// Main thread only (importSound: any thread but the render thread).

#include "KRPlayableItemsViewController.h"
#include "KRSessionController.h"
#include "KRTrackImport.h"

#include <filesystem>

class KRImportViewController;

// A sink an import screen may be given in place of importing into its model: called on
// any thread with a file it has used up when it returns (senders delete temporary files
// right after), named as the user knows it; the completion runs later on the main
// thread, once the tracks are added.
class KRImportControllerDelegate {
public:
    virtual ~KRImportControllerDelegate() = default;
    virtual void importControllerDidImportSoundAtURL(QObject* importer, const KRTrackImport::Target& target,
        const KRImportSource& source, KRTrackImport::Completion completion)
        = 0;
};

class KRImportViewController : public KRSessionController, public KRPlayableItemsViewControllerDelegate {
    Q_OBJECT
public:
    explicit KRImportViewController(KRModel& model, QObject* parent = nullptr);

    // 400 wide; 400 high on the desktop (the tablet's idiom).
    static QSizeF importScreenSize() { return { 400, 400 }; }

    void importFromiPodLibrary();
    void importFromDropBox();
    void importFromDocumentsFolder();
    void openVNLoops();
    void createNewTrack();
    void createNewSession();

    // Adds the empty track of a kind: 0 "Mono/Voice", 1 "Stereo", 2 "MIDI". Tells the
    // user when the session takes no further track.
    static bool addEmptyTrack(KRModel& model, size_t kind);

    // Reads the file now, then adds its tracks to the model's session on the main thread
    // and tells the user of anything left out, naming the file as the source says the
    // user knows it (a download or a converted song is a copy of ours). The model
    // outlives the screens, which may close while a song is converted.
    static void importSound(KRModel& model, const KRTrackImport::Target& target, const KRImportSource& source,
        KRTrackImport::Completion completion = {});
    void playableItemsViewControllerDidSelectItem(
        KRPlayableItemsViewController* list, const KRPlayableItem& item) override;

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

    // Shows "Importing Media..." and runs `work` on a background queue with what the
    // import needs of the current session; `work` calls `done` (any thread, once) when
    // the import has ended, which hides the progress.
    using ImportWork = std::function<void(const KRTrackImport::Target& target, std::function<void()> done)>;
    static void runImport(KRModel& model, ImportWork work);

private:
    void push(VNViewController* screen);
    void dismissPopover();
};
