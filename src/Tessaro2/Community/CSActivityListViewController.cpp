/*
 * Shows the locally kept activity records in a list widget, one row per record with text from
 * rowText. It fills avatars from the community service's user cache, fetching each author's image
 * at most once and reloading when it arrives. A Delete action scoped to the list asks through an
 * alert, then removes the matching record from the shared store. The row leaves the widget at
 * once, and a full reload follows after a short timer.
 */
#include "CSActivityListViewController.h"

#include "CSCommunityService.h"
#include "MainRunLoop.h"
#include "MeActivitySharedClass.h"
#include "VNBlockAlertView.h"

#include <QAction>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>

#include <algorithm>

CSActivityListViewController::CSActivityListViewController(CSCommunityHost* host, QObject* parent)
    : CSListViewController(host, parent)
{
    m_deleteAction = new QAction(tr("Delete"), this);
    m_deleteAction->setObjectName("deleteActivityAction");
    m_deleteAction->setShortcuts({ QKeySequence::Delete, QKeySequence(Qt::Key_Backspace) });
    // WidgetShortcut fires only while the widget holding the action, the list, has focus. With no
    // current row, currentRow() is -1, which deleteRow ignores.
    m_deleteAction->setShortcutContext(Qt::WidgetShortcut);
    m_deleteAction->setToolTip(tr("Remove this entry from your activity (Delete)"));
    connect(m_deleteAction, &QAction::triggered, this, [this] { deleteRow(tableView()->currentRow()); });
}

QWidget* CSActivityListViewController::loadView()
{
    QWidget* root = CSListViewController::loadView();
    QListWidget* table = loadedTable();
    table->setAccessibleName(tr("My Activity"));
    // The twin of a swipe: Delete on the list, or its context menu.
    table->addAction(m_deleteAction);
    // ActionsContextMenu builds the context menu from the widget's actions, so Delete appears
    // there too.
    table->setContextMenuPolicy(Qt::ActionsContextMenu);
    return root;
}

const Value::Array& CSActivityListViewController::currentListActivites() const
{
    return MeActivitySharedClass::sharedClass().arrActivities();
}

QString CSActivityListViewController::rowText(const Value& record)
{
    const QString title = QString::fromStdString(record["title"].stringValue());
    const QString author = QString::fromStdString(record["user"]["username"].stringValue());
    // Title "Song" by user "ann" gives "Song by ann". With no username the title stands alone.
    const QString song = author.isEmpty() ? title : tr("%1 by %2").arg(title, author);
    if (record["type"].stringValue() == "comment")
        return tr("You commented on %1:\n\"%2\"").arg(song, QString::fromStdString(record["comment"].stringValue()));
    return tr("You liked %1").arg(song);
}

void CSActivityListViewController::refreshAnimated(bool)
{
    beginRefresh();
    btnBackClicked();
    if (!CSCommunityService::shared().isSignedIn()) {
        showNeedsLogin(true);
        return;
    }
    showNeedsLogin(false);
    // Signed out, the code returns before this point, so the stored list is read only for a
    // signed-in user.
    MeActivitySharedClass::sharedClass().getData();
    reload();
}

void CSActivityListViewController::reload()
{
    QListWidget* table = tableView();
    // The selection is kept across the rebuild. Row 5 with 3 rows left becomes row 2, and no
    // selection (-1) becomes row 0.
    const int current = table->currentRow();
    table->clear();
    for (const Value& record : currentListActivites()) {
        // The item is added to the widget when it is made, so a record whose author has no numeric
        // id still gets a row, just no avatar.
        auto* item = new QListWidgetItem(rowText(record), table);
        const Value& userId = record["user"]["id"];
        if (!userId.isNumber())
            continue;
        const int64_t id = userId.integerValue();
        if (auto found = m_avatars.find(id); found != m_avatars.end())
            item->setIcon(found->second);
        else
            requestImageForUser(id);
    }
    if (table->count() > 0)
        table->setCurrentRow(std::clamp(current, 0, table->count() - 1));
    // An empty QString hides the empty-list text when there are records.
    showEmptyText(currentListActivites().empty() ? tr("Songs you like and comment on appear here.") : QString());
}

void CSActivityListViewController::requestImageForUser(int64_t userId)
{
    const Value* user = CSCommunityService::shared().cachedUser(userId);
    // An author the service has not cached is not marked as requested, so a later reload tries
    // again once the service has seen them. A marked author is never asked twice.
    if (!user || m_requested[userId])
        return;
    const std::string url = (*user)["avatar_url"].stringValue();
    if (!HTTPClient::isAllowedURL(url))
        return;
    m_requested[userId] = true;
    QPointer<CSActivityListViewController> self(this);
    // self is a QPointer, so an answer arriving after the controller is destroyed is dropped.
    CSCommunityService::shared().requestImage(url, [self, userId](const CSResult& result) {
        if (!self || !result.ok())
            return;
        QPixmap image;
        // Undecodable image data leaves the author without an icon, and the request mark keeps it
        // from being fetched again.
        if (!image.loadFromData(reinterpret_cast<const uchar*>(result.body.data()), uint(result.body.size())))
            return;
        self->m_avatars[userId] = QIcon(image);
        self->reload();
    });
}

QString CSActivityListViewController::needsLoginText() const
{
    return tr("To view your activity, you must be logged in.");
}

void CSActivityListViewController::openRow(int row)
{
    const Value::Array& records = currentListActivites();
    // Bounds-checked like deleteRow, because rows come from the widget and the store can change in
    // between.
    if (row < 0 || size_t(row) >= records.size())
        return;
    openTrack(records[size_t(row)]);
}

void CSActivityListViewController::deleteRow(int row)
{
    const Value::Array& records = currentListActivites();
    if (row < 0 || size_t(row) >= records.size())
        return;
    // The row text is repeated in the message so the user sees which entry goes.
    auto* alert = new VNBlockAlertView(tr("Remove Entry"),
        tr("%1\n\nThis entry will be removed from your activity.").arg(rowText(records[size_t(row)])), nullptr,
        tr("Cancel"), { tr("Remove Entry") });
    alert->setObjectName("removeActivityAlert");
    alert->setDestructiveButtonIndex(1);
    QPointer<CSActivityListViewController> self(this);
    alert->show([self, asked = records[size_t(row)]](int index) {
        // Only the record asked about goes, wherever the list has moved it meanwhile.
        if (index != 1 || !self)
            return;
        // std::find compares whole records, so when two equal records exist, the first one is
        // removed.
        const Value::Array& now = self->currentListActivites();
        const auto found = std::find(now.begin(), now.end(), asked);
        if (found != now.end())
            self->removeRow(int(found - now.begin()));
    });
}

void CSActivityListViewController::removeRow(int row)
{
    MeActivitySharedClass::sharedClass().removeActivityAtIndex(size_t(row));
    // The widget item is taken out at once so row indices keep matching the store until the
    // delayed reload rebuilds everything.
    delete tableView()->takeItem(row);
    QPointer<CSActivityListViewController> self(this);
    // The reload runs 0.1 seconds later through a QPointer, so it is skipped if the controller has
    // been destroyed.
    MainRunLoop::main().scheduleTimer(0.1, false, [self](Timer&) {
        if (self)
            self->reload();
    });
}
