#pragma once

// The sidebar rows of the community screen: bold 11-point white text with a black
// shadow one pixel above it on the black sidebar, black text when highlighted, the
// text 12 points from the left edge, 44 points high. Main thread only.

#include <QStyledItemDelegate>

class CSNavTableViewCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int kRowHeight = 44;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
