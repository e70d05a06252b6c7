/*
 * Keeps titles, title colours, images and background images in maps keyed by control-state bits,
 * resolves the current one through a fallback lookup, and paints background, image and title in
 * that order. Setters store or erase an entry and repaint; the image setter also refreshes
 * geometry because the size hint follows the normal image.
 */
#include "VNButton.h"

#include <QPainter>

VNButton::VNButton(QWidget* parent)
    : VNControl(parent)
{
}

template <typename T> std::optional<T> VNButton::lookup(const std::map<unsigned, T>& table, unsigned state)
{
    auto it = table.find(state);
    if (it != table.end())
        return it->second;
    // A combined state falls back to its strongest single bit, then to normal.
    for (unsigned bit : { unsigned(Disabled), unsigned(Selected), unsigned(Highlighted) }) {
        if ((state & bit) && state != bit) {
            it = table.find(bit);
            if (it != table.end())
                return it->second;
        }
    }
    it = table.find(Normal);
    if (it != table.end())
        return it->second;
    return std::nullopt;
}

void VNButton::setTitle(const QString& title, unsigned state)
{
    m_titles[state] = title;
    update();
}

void VNButton::setTitleColor(const QColor& color, unsigned state)
{
    m_titleColors[state] = color;
    update();
}

void VNButton::setImage(const VNImage& image, unsigned state)
{
    // A null image removes the entry, so the state falls back to another state's image instead of
    // drawing nothing.
    if (image.isNull())
        m_images.erase(state);
    else
        m_images[state] = image;
    // The size hint depends on the normal image, so layouts are told it may have changed.
    updateGeometry();
    update();
}

void VNButton::setBackgroundImage(const VNImage& image, unsigned state)
{
    if (image.isNull())
        m_backgroundImages.erase(state);
    else
        m_backgroundImages[state] = image;
    update();
}

std::optional<QString> VNButton::titleForExactState(unsigned state) const
{
    auto it = m_titles.find(state);
    return it == m_titles.end() ? std::nullopt : std::optional<QString>(it->second);
}

std::optional<VNImage> VNButton::imageForExactState(unsigned state) const
{
    auto it = m_images.find(state);
    return it == m_images.end() ? std::nullopt : std::optional<VNImage>(it->second);
}

std::optional<VNImage> VNButton::backgroundImageForExactState(unsigned state) const
{
    auto it = m_backgroundImages.find(state);
    return it == m_backgroundImages.end() ? std::nullopt : std::optional<VNImage>(it->second);
}

QString VNButton::titleForState(unsigned state) const { return lookup(m_titles, state).value_or(QString()); }

QColor VNButton::titleColorForState(unsigned state) const
{
    // With no colour for the state, its strongest bit or normal, the title is white.
    return lookup(m_titleColors, state).value_or(QColor(Qt::white));
}

VNImage VNButton::imageForState(unsigned state) const { return lookup(m_images, state).value_or(VNImage()); }

VNImage VNButton::backgroundImageForState(unsigned state) const
{
    return lookup(m_backgroundImages, state).value_or(VNImage());
}

QRectF VNButton::imageRectForContentRect(const QRectF& contentRect) const
{
    // An image larger than the button (a knob in a table row) is drawn smaller, whole,
    // never cut at the button's edges.
    QSizeF s = currentImage().size();
    // Example: a 60x30 image in a 40x40 content rect scales to 40x20 and sits 10 down from the
    // top; a smaller image keeps its own size.
    if (s.width() > contentRect.width() || s.height() > contentRect.height())
        s = s.scaled(contentRect.size(), Qt::KeepAspectRatio);
    return QRectF(
        contentRect.center().x() - s.width() / 2, contentRect.center().y() - s.height() / 2, s.width(), s.height());
}

QSize VNButton::sizeHint() const
{
    const VNImage image = imageForState(Normal);
    // Without a normal-state image the hint is 44x44, whatever the title.
    return image.isNull() ? QSize(44, 44) : image.size().toSize();
}

void VNButton::drawImage(QPainter& painter, const VNImage& image, const QRectF& rect) { image.draw(painter, rect); }

void VNButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    const VNImage background = currentBackgroundImage();
    if (!background.isNull())
        background.draw(painter, bounds);
    const VNImage image = currentImage();
    if (!image.isNull()) {
        const QRectF imageRect = imageRectForContentRect(contentRectForBounds(bounds));
        // Darkening happens only when no image was set for exactly Highlighted, so a dedicated
        // highlighted image is drawn as it is.
        if (isHighlighted() && m_adjustsImageWhenHighlighted && !imageForExactState(Highlighted)) {
            drawImage(painter, image, imageRect);
            // Black at alpha 80 of 255 over the whole image rectangle gives the pressed look.
            painter.fillRect(imageRect, QColor(0, 0, 0, 80));
        } else {
            drawImage(painter, image, imageRect);
        }
    }
    const QString title = currentTitle();
    if (m_drawsTitle && !title.isEmpty()) {
        painter.setPen(currentTitleColor());
        painter.setFont(font());
        painter.drawText(contentRectForBounds(bounds), Qt::AlignCenter, title);
    }
}
