#pragma once

#include "VNButton.h"

#include <QPointer>

class QVariantAnimation;

// The rotary knob: its image turns about its centre within ±maxAngle. 0 points up,
// positive turns clockwise (radians). A drag points the knob at the mouse: the angle
// is absolute, not relative to where the press began. Sends value changed on every
// move and value changed | up inside | up outside when the press ends, wherever.
class VNRotatingButton : public VNButton {
    Q_OBJECT
public:
    static constexpr double kDefaultMaxAngle = 2.0943951023931953; // 2π/3, 120 degrees

    // Shows the tablet knob artwork until a screen sets an image of its own.
    explicit VNRotatingButton(QWidget* parent = nullptr);

    double angle() const { return m_angle; }
    // Stores angle clamped to ±maxAngle and turns the image to it (over 0.2 s when
    // animated). A value that is not a number, or infinite, leaves the angle as it was.
    void setAngle(double angle, bool animated = false);
    double maxAngle() const { return m_maxAngle; }
    // Takes effect at the next setAngle.
    void setMaxAngle(double maxAngle) { m_maxAngle = maxAngle; }

    // The angle as -1..+1 (pan) and 0..1 (volume); the setters animate.
    float pan() const;
    void setPan(float pan);
    float volume() const;
    void setVolume(float volume);

    // The angle the image shows now (it trails angle() while animating).
    double displayedAngle() const { return m_displayedAngle; }

protected:
    bool continueTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    void endTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    bool sendsTouchEvents() const override { return false; }
    void drawImage(QPainter& painter, const VNImage& image, const QRectF& rect) override;

private:
    double m_angle = 0;
    double m_maxAngle = kDefaultMaxAngle;
    double m_displayedAngle = 0;
    QPointer<QVariantAnimation> m_animation;
};
