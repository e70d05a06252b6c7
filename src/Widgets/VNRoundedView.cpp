/*
 * Stores a corner radius and a background colour, repaints on each change, and paints the whole
 * widget as one rounded fill through VNLayerStyle.
 */
#include "VNRoundedView.h"

#include "VNLayerStyle.h"

#include <QPainter>

VNRoundedView::VNRoundedView(QWidget* parent)
    : QWidget(parent)
{
}

void VNRoundedView::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    update();
}

void VNRoundedView::setBackgroundColor(const QColor& color)
{
    m_backgroundColor = color;
    update();
}

void VNRoundedView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    VNLayerStyle::fillRounded(painter, rect(), m_cornerRadius, m_backgroundColor);
}
