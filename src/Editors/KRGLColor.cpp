/*
 * Converts a Qt colour of any spec to RGB and keeps its four components as 0..1 floats.
 */
#include "KRGLColor.h"

#include <QColor>

KRGLColor KRGLColor::fromQColor(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return rgba(float(rgb.redF()), float(rgb.greenF()), float(rgb.blueF()), float(rgb.alphaF()));
}
