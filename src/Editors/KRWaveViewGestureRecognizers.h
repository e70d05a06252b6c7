#pragma once

// The wave view's recognizers report in device pixels (points x the view's scale factor), the
// unit of all editor geometry; what they are set with is divided back, so a value set and read
// back is unchanged. Every other query (locationOfTouch, numberOfTouches) stays in points.

#include "VNGestureRecognizer.h"

// The scale factor of a view: its device pixel ratio.
double KRWaveViewScaleFactor(const QWidget* view);

class KRWaveViewPanGestureRecognizer : public VNPanGestureRecognizer {
public:
    using VNPanGestureRecognizer::VNPanGestureRecognizer;
    QPointF locationInView(QWidget* view) const override;
    QPointF translationInView(QWidget* view) const override;
    void setTranslation(QPointF translation, QWidget* view) override;
    QPointF velocityInView(QWidget* view) const override;
};

class KRWaveViewPinchGestureRecognizer : public VNPinchGestureRecognizer {
public:
    using VNPinchGestureRecognizer::VNPinchGestureRecognizer;
    double scale() const override;
    void setScale(double scale) override;
    double velocity() const override;
};

class KRWaveViewTapGestureRecognizer : public VNTapGestureRecognizer {
public:
    using VNTapGestureRecognizer::VNTapGestureRecognizer;
    QPointF locationInView(QWidget* view) const override;
};

class KRWaveViewLongPressGestureRecognizer : public VNLongPressGestureRecognizer {
public:
    using VNLongPressGestureRecognizer::VNLongPressGestureRecognizer;
    QPointF locationInView(QWidget* view) const override;
};
