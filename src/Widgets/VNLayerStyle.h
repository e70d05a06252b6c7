#pragma once

#include <QColor>
#include <QPointF>

class QPainter;
class QRectF;
class QWidget;

// The platform layer's corner radius and shadow on Qt widgets. A widget takes one
// graphics effect, so a shadow replaces any other effect it had.
class VNLayerStyle {
public:
    // A drop shadow: colour at opacity, the platform's blur radius (points), offset.
    // Opacity 0 removes the shadow.
    static void setShadow(QWidget* view, const QColor& color, double opacity, double radius, const QPointF& offset);
    static void clearShadow(QWidget* view);
    // Shadow read back: opacity (0 without a shadow), radius and offset.
    static double shadowOpacity(const QWidget* view);
    static double shadowRadius(const QWidget* view);
    static QPointF shadowOffset(const QWidget* view);

    // Fills rect with color, corners rounded by radius (antialiased).
    static void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color);
};
