/*
 * Presents m_items as rows of a table for which this controller is both data source and delegate,
 * and keeps at most one row's preview playing on the shared KRPreviewPlayer. The loading flag and
 * the failure text both empty the table, and the footer then shows "Loading..." or the reason.
 * Each change to items, loading, failure or the playing row ends in reload(), which redraws the
 * cells so their play buttons follow m_playingRow. The player's finish notification, observed from
 * construction until destruction, clears the playing row.
 */
#include "KRPlayableItemsViewController.h"

#include "KRPlayableItemCell.h"
#include "KRPreviewPlayer.h"
#include "Log.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

KRPlayableItemsViewController::KRPlayableItemsViewController(std::vector<KRPlayableItem> items, QObject* parent)
    : VNViewController(parent)
    , m_items(std::move(items))
{
    // The lambda captures this, so the destructor must remove this observer before the controller
    // goes away.
    m_finishObserver = NotificationCenter::defaultCenter().addObserver(kKRPreviewPlayerDidFinishNotification,
        &KRPreviewPlayer::shared(), [this](const Notification&) { previewDidFinish(); });
}

KRPlayableItemsViewController::~KRPlayableItemsViewController()
{
    NotificationCenter::defaultCenter().removeObserver(m_finishObserver);
    // stop() halts the player only if it still plays this list's URL, so closing the list leaves
    // another screen's preview running.
    stop();
}

QWidget* KRPlayableItemsViewController::loadView()
{
    auto* root = new QWidget;
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_table = new VNTableView(VNTableView::Style::Grouped);
    m_table->setObjectName("playableItems");
    m_table->setAccessibleName(title());
    m_table->setDataSource(this);
    m_table->setDelegate(this);
    column->addWidget(m_table, 1);
    // The stretch goes in first, so buttons that addButton appends later sit at the right end of
    // the row.
    m_buttons = new QHBoxLayout;
    m_buttons->setContentsMargins(8, 4, 8, 4);
    m_buttons->addStretch(1);
    column->addLayout(m_buttons);
    // Runs after the data source and delegate are set, so the first rows come from this
    // controller.
    m_table->reloadData();
    return root;
}

VNTableView* KRPlayableItemsViewController::tableView()
{
    // view() is called first so the view, and with it m_table, exists before the pointer is
    // returned.
    view();
    return m_table;
}

QPushButton* KRPlayableItemsViewController::addButton(
    const QString& title, const QString& objectName, std::function<void()> pressed)
{
    view();
    auto* button = new QPushButton(title);
    button->setObjectName(objectName);
    button->setAccessibleName(title);
    // The connection uses this as its context, so it is dropped when the controller is destroyed.
    connect(button, &QPushButton::clicked, this, [pressed = std::move(pressed)] { pressed(); });
    m_buttons->addWidget(button);
    return button;
}

void KRPlayableItemsViewController::reload()
{
    // Before the view exists there is nothing to redraw, and calling tableView() here would create
    // the view just to refresh it.
    if (isViewLoaded())
        tableView()->reloadData();
}

void KRPlayableItemsViewController::setItems(std::vector<KRPlayableItem> items)
{
    // The old playing row index would point into the new list, so the preview is stopped before
    // the items are replaced.
    stop();
    m_items = std::move(items);
    m_loading = false;
    m_failure.clear();
    reload();
}

void KRPlayableItemsViewController::setLoading(bool loading)
{
    m_loading = loading;
    reload();
}

void KRPlayableItemsViewController::setFailure(const QString& reason)
{
    stop();
    m_items.clear();
    m_loading = false;
    m_failure = reason;
    reload();
}

int KRPlayableItemsViewController::numberOfRows(VNTableView*, int)
{
    // Loading or a failure hides every item: with loading set and 3 items, this returns 0.
    return m_loading || !m_failure.isEmpty() ? 0 : int(m_items.size());
}

VNTableViewCell* KRPlayableItemsViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    auto* cell = qobject_cast<KRPlayableItemCell*>(table->dequeueReusableCell("Cell"));
    if (!cell) {
        cell = new KRPlayableItemCell("Cell");
        // The signal is connected only when a cell is created, so a reused cell is never connected
        // twice. Cells move between rows, so the row is looked up when the button is pressed, not
        // when the cell is made.
        connect(cell, &KRPlayableItemCell::playPressed, this, [this](KRPlayableItemCell* pressed) {
            if (isViewLoaded())
                playStopForRow(tableView()->indexPathForCell(pressed).row);
        });
    }
    const size_t row = size_t(indexPath.row);
    // A row past the end of m_items leaves the cell as it was instead of reading out of range.
    if (row < m_items.size())
        cell->configure(m_items[row], indexPath.row == m_playingRow);
    cell->setObjectName(QString("item%1").arg(indexPath.row));
    return cell;
}

QString KRPlayableItemsViewController::titleForFooter(VNTableView*, int section)
{
    if (section != 0)
        return {};
    // Loading takes precedence over a failure, and an empty failure gives an empty footer.
    if (m_loading)
        return tr("Loading...");
    return m_failure;
}

void KRPlayableItemsViewController::didSelectRow(VNTableView*, VNIndexPath indexPath)
{
    // Rows outside the list and disabled items never reach the delegate.
    if (indexPath.row < 0 || size_t(indexPath.row) >= m_items.size() || !m_items[size_t(indexPath.row)].enabled)
        return;
    if (m_delegate)
        m_delegate->playableItemsViewControllerDidSelectItem(this, m_items[size_t(indexPath.row)]);
}

void KRPlayableItemsViewController::playStopForRow(int row)
{
    // The row is saved before stop() resets it to -1. With row 2 playing, pressing 2 stops it and
    // returns here; pressing 4 stops 2 and then plays 4.
    const int wasPlaying = m_playingRow;
    stop();
    if (wasPlaying == row || row < 0 || size_t(row) >= m_items.size() || m_items[size_t(row)].URL.empty())
        return;
    Error error;
    if (!KRPreviewPlayer::shared().play(m_items[size_t(row)].URL, &error)) {
        // On failure m_playingRow stays -1, which stop() has already set, so no row shows as
        // playing.
        logLine("No preview of %s: %s", m_items[size_t(row)].URL.c_str(), error.description.c_str());
        return;
    }
    m_playingRow = row;
    reload();
}

void KRPlayableItemsViewController::stop()
{
    if (m_playingRow < 0)
        return;
    const size_t row = size_t(m_playingRow);
    // The row is cleared before the player is asked, so the list counts as stopped even when the
    // player now plays another screen's URL.
    m_playingRow = -1;
    KRPreviewPlayer& player = KRPreviewPlayer::shared();
    // Another screen may have started a preview of its own since.
    if (row < m_items.size() && player.location() == m_items[row].URL)
        player.stop();
    reload();
}

void KRPlayableItemsViewController::previewDidFinish()
{
    if (m_playingRow < 0)
        return;
    // The player has already finished, so only the row is reset and player.stop() is not called.
    m_playingRow = -1;
    reload();
}
