/*
 * Draws one pad and names it for assistive technology, counting from 1 for people while the index
 * stays 0-based; the lit flag drives both the button's down state and the colours used in
 * painting.
 */
#include "DLPad.h"

#include <QPainter>

DLPad::DLPad(int index, const QString& key, QWidget* parent)
    : QAbstractButton(parent)
    , m_index(index)
    , m_key(key)
{
    setObjectName(QStringLiteral("pad%1").arg(index + 1));
    setAccessibleName(tr("Pad %1").arg(index + 1));
    setToolTip(tr("Pad %1 (key %2)").arg(index + 1).arg(key));
    // Mouse events pass through to the pads view, which hit-tests every finger itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The keyboard stays with the pads view, whose keys play the pads.
    setFocusPolicy(Qt::NoFocus);
}

void DLPad::setLit(bool lit)
{
    // A repeated call changes nothing and skips the repaint.
    if (m_lit == lit)
        return;
    m_lit = lit;
    // Pressed, to screen readers, while it sounds.
    setDown(lit);
    update();
}

void DLPad::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    painter.setPen(QPen(QColor(0x10, 0x12, 0x14), 2));
    painter.setBrush(m_lit ? QColor(0xf0, 0xa0, 0x30) : QColor(0x3a, 0x3f, 0x47));
    painter.drawRoundedRect(frame, 6, 6);
    painter.setPen(m_lit ? QColor(0x20, 0x18, 0x08) : QColor(0xb0, 0xb6, 0xbe));
    painter.drawText(frame.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignTop, QString::number(m_index + 1));
    painter.drawText(frame.adjusted(6, 4, -6, -4), Qt::AlignRight | Qt::AlignBottom, m_key);
}
