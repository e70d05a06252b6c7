/*
 * Keeps two angles: m_angle, the clamped target that setAngle, the pan and volume setters and
 * drags store, and m_displayedAngle, which drawImage turns the image by. Without animation both
 * change together. With animation a 0.2 s ease-in-out carries the displayed angle from where it is
 * to the target. A drag turns the pointer's position about the knob's centre into an absolute
 * angle, sets it at once and sends value changed; releasing sends value changed with both up
 * events.
 */
#include "VNRotatingButton.h"

#include "VNAnimation.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

VNRotatingButton::VNRotatingButton(QWidget* parent)
    : VNButton(parent)
{
    setAdjustsImageWhenHighlighted(false);
    setImage(VNImage::deviceImageNamed("knob.png"), Normal);
}

void VNRotatingButton::setAngle(double angle, bool animated)
{
    if (!std::isfinite(angle))
        return;
    if (angle > m_maxAngle)
        angle = m_maxAngle;
    else if (angle < -m_maxAngle)
        angle = -m_maxAngle;
    m_angle = angle;

    // Stopping the running animation keeps two animations from writing m_displayedAngle at once;
    // the new one starts from wherever the old one left the image.
    if (m_animation)
        m_animation->stop();
    if (!animated) {
        m_displayedAngle = angle;
        update();
        return;
    }
    const double from = m_displayedAngle;
    m_animation = VNAnimation::run(this, 0.2, VNAnimation::Curve::EaseInOut, [this, from, angle](double t) {
        m_displayedAngle = from + (angle - from) * t;
        update();
    });
}

// The angle over maxAngle: with maxAngle 2π/3, an angle of π/3 gives 0.5 and -2π/3 gives -1.
float VNRotatingButton::pan() const { return float(m_angle / m_maxAngle); }

void VNRotatingButton::setPan(float pan) { setAngle(double(pan) * m_maxAngle, true); }

// Maps -maxAngle..maxAngle onto 0..1: angle 0 gives 0.5 and -maxAngle gives 0; setVolume is the
// inverse, so setVolume(0.5) stores 0.
float VNRotatingButton::volume() const { return float((m_angle + m_maxAngle) / (2.0 * m_maxAngle)); }

void VNRotatingButton::setVolume(float volume) { setAngle(2.0 * double(volume) * m_maxAngle - m_maxAngle, true); }

bool VNRotatingButton::continueTracking(const VNTouchInfo& touch, QMouseEvent*)
{
    // Measured about the knob's centre, y growing upward.
    const QPointF centre = QRectF(geometry()).center();
    const float dx = float(touch.locationInParent.x() - centre.x());
    const float dy = float(centre.y() - touch.locationInParent.y());
    // acos of the cosine between the pointer's direction and straight up gives 0..π, and a pointer
    // left of centre makes it negative. Pointer straight right: dy 0 gives π/2; pointer straight
    // below gives π, which setAngle clamps to maxAngle.
    float angle = std::acos(dy / std::sqrt(dx * dx + dy * dy));
    if (dx < 0)
        angle = -angle;
    // On the centre itself there is no direction (0/0): the knob stays where it is.
    setAngle(double(angle), false);
    sendActions(ValueChanged);
    return true;
}

void VNRotatingButton::endTracking(const VNTouchInfo&, QMouseEvent*)
{
    sendActions(ValueChanged | TouchUpInside | TouchUpOutside);
}

void VNRotatingButton::drawImage(QPainter& painter, const VNImage& image, const QRectF& rect)
{
    painter.save();
    const QPointF centre = QRectF(this->rect()).center();
    painter.translate(centre);
    // QPainter rotates in degrees, so the radians are converted; translating to the centre and
    // back makes the image turn about the widget's centre rather than its corner.
    painter.rotate(m_displayedAngle * 180.0 / M_PI);
    painter.translate(-centre);
    image.draw(painter, rect);
    painter.restore();
}
