/*
 * Paints one of two images over the whole widget, smoothly scaled, and sizes itself to the normal
 * image's point size.
 */
#include "VNImageView.h"

#include <QPainter>

VNImageView::VNImageView(QWidget* parent)
    : QWidget(parent)
{
    // Clicks pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

VNImageView::VNImageView(const VNImage& image, QWidget* parent)
    : VNImageView(parent)
{
    setImage(image);
    resize(sizeHint());
}

void VNImageView::setImage(const VNImage& image)
{
    m_image = image;
    // The size hint follows the normal image only, so the highlighted image needs no geometry
    // update.
    updateGeometry();
    update();
}

void VNImageView::setHighlightedImage(const VNImage& image)
{
    m_highlightedImage = image;
    update();
}

void VNImageView::setHighlighted(bool highlighted)
{
    m_highlighted = highlighted;
    update();
}

QSize VNImageView::sizeHint() const { return m_image.isNull() ? QSize(0, 0) : m_image.size().toSize(); }

void VNImageView::paintEvent(QPaintEvent*)
{
    // Highlighted without a highlighted image falls back to the normal one.
    const VNImage& shown = m_highlighted && !m_highlightedImage.isNull() ? m_highlightedImage : m_image;
    if (shown.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    shown.draw(painter, rect());
}
