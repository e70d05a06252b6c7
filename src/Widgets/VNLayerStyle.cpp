/*
 * Puts a drop shadow on a widget through a QGraphicsDropShadowEffect, made on first use, and reads
 * the shadow back from that effect. It converts between the platform's radius and Qt's blur
 * radius. fillRounded paints a rounded fill without leaving pen, brush or hints changed on the
 * painter.
 */
#include "VNLayerStyle.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace {

QGraphicsDropShadowEffect* shadowOf(const QWidget* view)
{
    // Null when the widget has no effect or has an effect of another kind. The readers then return
    // their defaults, and clearShadow leaves that other effect alone.
    return qobject_cast<QGraphicsDropShadowEffect*>(view->graphicsEffect());
}

} // namespace

void VNLayerStyle::setShadow(QWidget* view, const QColor& color, double opacity, double radius, const QPointF& offset)
{
    if (opacity <= 0) {
        clearShadow(view);
        return;
    }
    auto* effect = shadowOf(view);
    if (!effect) {
        effect = new QGraphicsDropShadowEffect(view);
        view->setGraphicsEffect(effect);
    }
    QColor shadow = color;
    // Opacity above 1 counts as 1, and it scales the colour's own alpha. A colour at alpha 0.5
    // with opacity 0.4 gives 0.2, and 0.2 is also what shadowOpacity reads back.
    shadow.setAlphaF(float(std::min(1.0, opacity) * color.alphaF()));
    effect->setColor(shadow);
    // The platform's shadow radius is a Gaussian's; Qt's blur radius is about twice it.
    effect->setBlurRadius(2.0 * radius);
    effect->setOffset(offset);
}

void VNLayerStyle::clearShadow(QWidget* view)
{
    if (shadowOf(view))
        view->setGraphicsEffect(nullptr);
}

double VNLayerStyle::shadowOpacity(const QWidget* view)
{
    auto* effect = shadowOf(view);
    return effect ? effect->color().alphaF() : 0.0;
}

double VNLayerStyle::shadowRadius(const QWidget* view)
{
    auto* effect = shadowOf(view);
    // Halving undoes setShadow's doubling: radius 3 is stored as blur 6 and reads back as 3.
    return effect ? effect->blurRadius() / 2.0 : 0.0;
}

QPointF VNLayerStyle::shadowOffset(const QWidget* view)
{
    auto* effect = shadowOf(view);
    return effect ? effect->offset() : QPointF();
}

void VNLayerStyle::fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}
