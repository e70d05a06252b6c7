#pragma once

// A list of playable items with one preview at a time, played by the shared preview
// player (mixed into the engine's output). The play button of a row starts its
// preview; pressing it again stops it; another row's button moves the preview there.
// Choosing a row tells the delegate. While loading the list has no rows and its footer
// reads "Loading..."; a source that fails says why in the footer instead.
//
// Main thread only.

#include "KRPlayableItem.h"
#include "NotificationCenter.h"
#include "VNTableView.h"
#include "VNViewController.h"

#include <functional>
#include <vector>

class KRPlayableItemsViewController;
class QPushButton;
class QHBoxLayout;
class KRPlayableItemCell;

class KRPlayableItemsViewControllerDelegate {
public:
    virtual ~KRPlayableItemsViewControllerDelegate() = default;
    virtual void playableItemsViewControllerDidSelectItem(
        KRPlayableItemsViewController* list, const KRPlayableItem& item)
        = 0;
};

class KRPlayableItemsViewController : public VNViewController,
                                      public VNTableViewDataSource,
                                      public VNTableViewDelegate {
    Q_OBJECT
public:
    explicit KRPlayableItemsViewController(std::vector<KRPlayableItem> items = {}, QObject* parent = nullptr);
    ~KRPlayableItemsViewController() override;

    VNTableView* tableView();
    // A button below the list (Unlink of the Dropbox browser); made with the view.
    QPushButton* addButton(const QString& title, const QString& objectName, std::function<void()> pressed);

    const std::vector<KRPlayableItem>& items() const { return m_items; }
    // Ends the loading state and any failure shown.
    void setItems(std::vector<KRPlayableItem> items);
    bool loading() const { return m_loading; }
    void setLoading(bool loading);
    // Ends loading with no rows and the reason in the footer.
    void setFailure(const QString& reason);
    QString failure() const { return m_failure; }

    KRPlayableItemsViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(KRPlayableItemsViewControllerDelegate* delegate) { m_delegate = delegate; }

    // The row whose preview plays; -1 when none.
    int playingRow() const { return m_playingRow; }
    // Starts or stops the row's preview.
    void playStopForRow(int row);
    // Stops the preview of this list.
    void stop();

    int numberOfRows(VNTableView*, int) override;
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    QString titleForFooter(VNTableView*, int section) override;
    double heightForRow(VNTableView*, VNIndexPath) override { return 60; }
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;

protected:
    QWidget* loadView() override;
    void reload();

private:
    void previewDidFinish();

    VNTableView* m_table = nullptr;
    QHBoxLayout* m_buttons = nullptr;
    std::vector<KRPlayableItem> m_items;
    bool m_loading = false;
    QString m_failure;
    int m_playingRow = -1;
    KRPlayableItemsViewControllerDelegate* m_delegate = nullptr;
    NotificationCenter::Token m_finishObserver;
};
