/*
 * Reads each base recognizer's values in device pixels. Locations, translations, velocities and
 * the pinch's scale and velocity are multiplied by the view's device pixel ratio, and the two
 * setters divide by it first. The ratio comes from the view passed in, or from the recognizer's
 * own view when that is null.
 */
#include "KRWaveViewGestureRecognizers.h"

// Without a view the factor is 1, so values stay in points.
double KRWaveViewScaleFactor(const QWidget* view) { return view ? view->devicePixelRatioF() : 1; }

namespace {

// A null view asks for the recognizer's own view, so the ratio comes from the same view the base
// measures in.
QWidget* target(QWidget* view, const VNGestureRecognizer& r) { return view ? view : r.view(); }

} // namespace

QPointF KRWaveViewPanGestureRecognizer::locationInView(QWidget* view) const
{
    return VNPanGestureRecognizer::locationInView(view) * KRWaveViewScaleFactor(target(view, *this));
}

QPointF KRWaveViewPanGestureRecognizer::translationInView(QWidget* view) const
{
    return VNPanGestureRecognizer::translationInView(view) * KRWaveViewScaleFactor(target(view, *this));
}

void KRWaveViewPanGestureRecognizer::setTranslation(QPointF translation, QWidget* view)
{
    // With a ratio of 2, setting (100, 0) hands (50, 0) to the base, and translationInView turns
    // that back into (100, 0).
    VNPanGestureRecognizer::setTranslation(translation / KRWaveViewScaleFactor(target(view, *this)), view);
}

QPointF KRWaveViewPanGestureRecognizer::velocityInView(QWidget* view) const
{
    return VNPanGestureRecognizer::velocityInView(view) * KRWaveViewScaleFactor(target(view, *this));
}

double KRWaveViewPinchGestureRecognizer::scale() const
{
    return VNPinchGestureRecognizer::scale() * KRWaveViewScaleFactor(view());
}

void KRWaveViewPinchGestureRecognizer::setScale(double scale)
{
    VNPinchGestureRecognizer::setScale(scale / KRWaveViewScaleFactor(view()));
}

double KRWaveViewPinchGestureRecognizer::velocity() const
{
    return VNPinchGestureRecognizer::velocity() * KRWaveViewScaleFactor(view());
}

QPointF KRWaveViewTapGestureRecognizer::locationInView(QWidget* view) const
{
    return VNTapGestureRecognizer::locationInView(view) * KRWaveViewScaleFactor(target(view, *this));
}

QPointF KRWaveViewLongPressGestureRecognizer::locationInView(QWidget* view) const
{
    return VNLongPressGestureRecognizer::locationInView(view) * KRWaveViewScaleFactor(target(view, *this));
}
