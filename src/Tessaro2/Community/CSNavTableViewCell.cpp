/*
 * Paints each sidebar row itself: a black fill, or light grey when selected or hovered, a blue
 * frame when focused, the bold label, and a dark separator along the bottom edge. sizeHint keeps
 * the style's width but fixes every row at kRowHeight.
 */
#include "CSNavTableViewCell.h"

#include <QPainter>

void CSNavTableViewCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool highlighted = option.state & (QStyle::State_Selected | QStyle::State_MouseOver);
    const bool enabled = option.state & QStyle::State_Enabled;
    painter->save();
    painter->fillRect(option.rect, highlighted ? QColor(200, 200, 200) : QColor(Qt::black));
    if (option.state & QStyle::State_HasFocus) {
        painter->setPen(QPen(QColor(90, 160, 255), 1));
        painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
    }
    QFont font = option.font;
    font.setBold(true);
    font.setPointSize(11);
    painter->setFont(font);
    const QRect text = option.rect.adjusted(12, 0, -6, 0);
    // The bold 11-point font is set before this line, so the label is cut to the width left after
    // the 12-point left and 6-point right insets using that font's metrics.
    const QString label = painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width());
    if (!highlighted) {
        painter->setPen(Qt::black);
        painter->drawText(text.translated(0, -1), Qt::AlignVCenter | Qt::AlignLeft, label);
    }
    // Disabled rows are drawn grey.
    painter->setPen(highlighted ? QColor(Qt::black) : enabled ? QColor(Qt::white) : QColor(120, 120, 120));
    painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft, label);
    // The separators between rows.
    painter->setPen(QColor(Qt::lightGray).darker(250));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
}

QSize CSNavTableViewCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight);
}
