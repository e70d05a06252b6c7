#pragma once

// The music-library screen ("iPod Library"): one row per query of its scheme (songs,
// albums, artists); a row lists the music folder's songs in that order in a playable
// list, scanned on a background queue. Choosing a song converts it into a temporary
// file off the main thread, imports that into the model it is given (or hands it to the
// delegate, when it has one), which makes the tracks on the main thread, and deletes it; the user's file is only read.
// A failed conversion shows "Processing Error".
//
// Main thread only.

#include "KRPlayableItemsViewController.h"
#include "KRTrackImport.h"
#include "VNTableViewController.h"

class KRImportControllerDelegate;
class KRModel;

class KRiPodLibraryImportController : public VNTableViewController, public KRPlayableItemsViewControllerDelegate {
    Q_OBJECT
public:
    explicit KRiPodLibraryImportController(KRModel& model, QObject* parent = nullptr);

    KRImportControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(KRImportControllerDelegate* delegate) { m_delegate = delegate; }

    // Pushes the list of a query ("songs", "albums", "artists"); null for another name.
    KRPlayableItemsViewController* showQuery(const QString& query, const QString& title);

    void playableItemsViewControllerDidSelectItem(
        KRPlayableItemsViewController* list, const KRPlayableItem& item) override;

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

private:
    KRModel& m_model;
    KRImportControllerDelegate* m_delegate = nullptr;
};
