#pragma once

// The stations of one genre or one search: the playable-item list, whose preview plays
// the station's stream through the shared preview player (mixed into the engine's
// output, http and https only). It opens loading ("Loading..."); a failed query ends
// the loading and says why. Leaving the list stops its preview. Main thread only.

#include "KRPlayableItemsViewController.h"

class SCRadioSelectionViewController : public KRPlayableItemsViewController {
    Q_OBJECT
public:
    static SCRadioSelectionViewController* controller() { return new SCRadioSelectionViewController; }
    explicit SCRadioSelectionViewController(QObject* parent = nullptr)
        : KRPlayableItemsViewController({}, parent)
    {
    }
};
