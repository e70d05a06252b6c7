#pragma once

#include "VNButton.h"

class QTimer;

// A button that reports a held press as the control event 1 << 16, once, when the
// hold is recognised (0.5 s without moving more than the allowable distance). A
// recognised hold takes the press over: no touch-up follows it.
class VNTapHoldButton : public VNButton {
    Q_OBJECT
public:
    explicit VNTapHoldButton(QWidget* parent = nullptr);

    static constexpr unsigned LongPressEvent = EditingDidBegin;

    double minimumPressDuration() const { return m_minimumPressDuration; }
    void setMinimumPressDuration(double seconds) { m_minimumPressDuration = seconds; }
    double allowableMovement() const { return m_allowableMovement; }
    void setAllowableMovement(double points) { m_allowableMovement = points; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    virtual void longPressHappened();

private:
    QTimer* m_holdTimer;
    QPointF m_pressLocation;
    double m_minimumPressDuration = 0.5;
    double m_allowableMovement = 5.0;
};
