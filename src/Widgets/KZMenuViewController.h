#pragma once

#include "VNTableView.h"
#include "VNViewController.h"

#include <QString>

#include <optional>
#include <vector>

class KZMenuViewController;

class KZMenuViewControllerDelegate {
public:
    virtual ~KZMenuViewControllerDelegate() = default;
    virtual void menuViewControllerDidSelectButtonAtIndex(KZMenuViewController* menu, size_t index) = 0;
};

// A column of menu buttons split into groups by separators; a button's index is its
// place in the list, separators counted. The cancel and destructive buttons are drawn
// apart. Main thread only.
class KZMenuViewController : public VNViewController, public VNTableViewDataSource, public VNTableViewDelegate {
    Q_OBJECT
public:
    explicit KZMenuViewController(QObject* parent = nullptr);
    static KZMenuViewController* controller() { return new KZMenuViewController; }

    size_t addButtonWithTitle(const QString& title);
    void addSeparator();
    // Empty for a separator or an index past the end.
    QString buttonTitleAtIndex(size_t index) const;
    size_t numberOfButtons() const { return m_entries.size(); }
    long cancelButtonIndex() const { return m_cancel; }
    void setCancelButtonIndex(long index) { m_cancel = index; }
    long destructiveButtonIndex() const { return m_destructive; }
    void setDestructiveButtonIndex(long index) { m_destructive = index; }
    KZMenuViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(KZMenuViewControllerDelegate* delegate) { m_delegate = delegate; }

    VNTableView* tableView() { return qobject_cast<VNTableView*>(view()); }
    // The entry index shown at a table index path.
    size_t buttonIndexAt(VNIndexPath indexPath) const;

    int numberOfSections(VNTableView*) override;
    int numberOfRows(VNTableView*, int section) override;
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    double heightForHeader(VNTableView*, int) override { return 0; }
    double heightForFooter(VNTableView* table, int section) override;
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

private:
    // Where each section starts in the list.
    std::vector<size_t> sectionStarts() const;

    std::vector<std::optional<QString>> m_entries; // nullopt: a separator
    long m_cancel = -1;
    long m_destructive = -1;
    KZMenuViewControllerDelegate* m_delegate = nullptr;
};
