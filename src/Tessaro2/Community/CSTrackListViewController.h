#pragma once

// A list of community tracks: featured, latest, the user's own uploads or the songs
// of the accounts the user follows. The user's own lists ask to sign in first; an
// empty list of own uploads says so.
//
// Main thread only.

#include "CSCommunityService.h"
#include "CSListViewController.h"

class CSTrackListViewController : public CSListViewController {
    Q_OBJECT
public:
    using CSListViewController::CSListViewController;

    CSCommunityService::ListType listType() const { return m_listType; }
    void setListType(CSCommunityService::ListType type) { m_listType = type; }
    const Value::Array& tracks() const { return m_tracks; }

    void refreshAnimated(bool animated) override;

protected:
    void openRow(int row) override;
    QString needsLoginText() const override;

private:
    void show(const Value::Array& tracks, bool answered);
    CSCommunityService::ListType m_listType = CSCommunityService::Featured;
    Value::Array m_tracks;
};
