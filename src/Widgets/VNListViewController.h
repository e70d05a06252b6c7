#pragma once

#include "VNTableView.h"
#include "VNViewController.h"

#include <QVariant>

#include <cstdint>
#include <functional>
#include <set>

// A single-choice list: one section of texts or {"Title", "Details"} items, the chosen
// row checked, disabled rows greyed and deaf to clicks. Usually shown in a popover,
// which it shrinks to its rows when its view loads. Main thread only.
class VNListViewController : public VNViewController, public VNTableViewDataSource, public VNTableViewDelegate {
    Q_OBJECT
public:
    // "No row" (the largest signed 64-bit integer, as stored selections use it).
    static constexpr size_t kNotFound = size_t(INT64_MAX);
    using Selection = std::function<void(VNListViewController* list, size_t index)>;

    // Items are texts (or any value shown as its text) or QVariantMaps with "Title" and "Details".
    VNListViewController(QVariantList items, Selection selection = {},
        VNTableView::Style style = VNTableView::Style::Grouped, QObject* parent = nullptr);

    VNTableView* tableView();
    const QVariantList& items() const { return m_items; }

    size_t selectedItemIndex() const { return m_selected; }
    // Moves the checkmark.
    void setSelectedItemIndex(size_t index);
    const std::set<size_t>& disabledItemIndexes() const { return m_disabled; }
    void setDisabledItemIndexes(std::set<size_t> indexes);
    bool optimizesContentSize() const { return m_optimizesContentSize; }
    void setOptimizesContentSize(bool optimizes) { m_optimizesContentSize = optimizes; }
    // The section's header and footer texts (not the screen title).
    QString listTitle() const { return m_title; }
    void setListTitle(const QString& title) { m_title = title; }
    QString info() const { return m_info; }
    void setInfo(const QString& info) { m_info = info; }

    int numberOfRows(VNTableView*, int) override { return int(m_items.size()); }
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    QString titleForHeader(VNTableView*, int section) override { return section == 0 ? m_title : QString(); }
    QString titleForFooter(VNTableView*, int section) override { return section == 0 ? m_info : QString(); }
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

private:
    QVariantList m_items;
    Selection m_selection;
    VNTableView::Style m_style;
    size_t m_selected = kNotFound;
    std::set<size_t> m_disabled;
    bool m_optimizesContentSize = true;
    QString m_title;
    QString m_info;
};
