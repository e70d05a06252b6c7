/*
 * Lists one kind of track from the community service and opens the chosen one. A refresh first
 * leaves any open track screen and clears the list. Own lists (uploads, following) show the
 * sign-in panel while signed out and send no request. A reply is ignored if the screen is gone or
 * a newer refresh began.
 */
#include "CSTrackListViewController.h"

#include "CSCommunityHost.h"

#include <QListWidget>
#include <QPointer>

void CSTrackListViewController::refreshAnimated(bool)
{
    const uint64_t round = beginRefresh();
    btnBackClicked();
    const bool own = m_listType == CSCommunityService::MyUploads || m_listType == CSCommunityService::Following;
    CSCommunityService& service = CSCommunityService::shared();
    if (own && !service.isSignedIn()) {
        // Clears the old rows so a signed-out user sees none of the previous account's tracks.
        show({}, false);
        showNeedsLogin(true);
        return;
    }
    showNeedsLogin(false);
    show({}, false);
    setSpinning(true);
    QPointer<CSTrackListViewController> self(this);
    service.requestTracks(m_listType, [self, round](const CSResult& result) {
        if (!self || !self->isCurrentRound(round))
            return;
        self->setSpinning(false);
        // Checked before the general failure, so a rejected sign-in shows the sign-in panel rather
        // than a connection error.
        if (result.outcome == CSResult::Outcome::Unauthorized) {
            self->showNeedsLogin(true);
            return;
        }
        if (!result.ok()) {
            if (self->host())
                self->host()->showError(CSCommunityHost::kConnectionError);
            return;
        }
        self->show(result.value.array(), true);
    });
}

void CSTrackListViewController::show(const Value::Array& tracks, bool answered)
{
    m_tracks = tracks;
    QListWidget* table = tableView();
    table->clear();
    for (const Value& track : m_tracks) {
        const QString title = QString::fromStdString(track["title"].stringValue());
        const QString author = QString::fromStdString(track["user"]["username"].stringValue());
        // For example "Song\nby Ann", or just "Song" when the user name is empty; the accessible
        // text is always the bare title.
        auto* item = new QListWidgetItem(author.isEmpty() ? title : tr("%1\nby %2").arg(title, author), table);
        item->setData(Qt::AccessibleTextRole, title);
    }
    // The "no uploads" text appears only after a real answer, not for the empty list shown while
    // waiting or signed out; otherwise the text is cleared unless the sign-in panel is showing.
    if (answered && m_listType == CSCommunityService::MyUploads && m_tracks.empty())
        showEmptyText(tr("You haven't shared any %1 yet!").arg(tr("songs")));
    else if (!isShowingNeedsLogin())
        showEmptyText({});
}

QString CSTrackListViewController::needsLoginText() const
{
    switch (m_listType) {
    case CSCommunityService::MyUploads:
        return tr("To view your uploads, you must be logged in.");
    case CSCommunityService::Following:
        return tr("To view the songs of the people you follow, you must be logged in.");
    default:
        return tr("To view these songs, you must be logged in.");
    }
}

void CSTrackListViewController::openRow(int row)
{
    if (row >= 0 && size_t(row) < m_tracks.size())
        openTrack(m_tracks[size_t(row)]);
}
