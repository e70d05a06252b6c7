/*
 * The thumb is a child image view placed at the rectangle imageRectForContentRect derives from the
 * value and the range. setValue slides it there over 0.2 s; a new thumb image or a resize puts it
 * there at once. Tracking turns the pointer's y into a value through valueForY, stores it with
 * setValue and sends actions; hitTest lets only presses on the thumb start tracking.
 */
#include "VNSlidingButton.h"

#include "VNAnimation.h"
#include "VNImageView.h"
#include "VNLayerStyle.h"

#include <QVariantAnimation>

#include <cmath>

VNSlidingButton::VNSlidingButton(QWidget* parent)
    : VNButton(parent)
    , m_thumbView(new VNImageView(this))
{
    setThumbImage(VNImage::named("faderThumb.png"));
}

void VNSlidingButton::setThumbImage(const VNImage& image)
{
    m_thumbView->setImage(image);
    // The image's size sets the thumb's width and height, so the thumb is placed again whenever
    // the image changes.
    m_thumbView->setGeometry(thumbFrame());
}

VNImage VNSlidingButton::thumbImage() const { return m_thumbView->image(); }

QRect VNSlidingButton::thumbFrame() const { return thumbRect().toRect(); }

void VNSlidingButton::setValue(float value)
{
    m_value = value;
    if (m_animation)
        m_animation->stop();
    // Each new value stops the running slide, so the thumb heads for the latest value from
    // wherever it is now.
    m_animation = VNAnimation::setGeometry(m_thumbView, thumbFrame(), 0.2);
}

void VNSlidingButton::setDropsShadow(bool drops)
{
    m_dropsShadow = drops;
    if (drops)
        VNLayerStyle::setShadow(m_thumbView, Qt::black, 0.7, 2.0, QPointF(0, 3.0));
    else
        VNLayerStyle::clearShadow(m_thumbView);
}

QRectF VNSlidingButton::imageRectForContentRect(const QRectF& r) const
{
    const QSizeF image = thumbImage().size();
    if (image.isEmpty())
        return r; // no thumb artwork: the thumb is the whole button
    double x, width, height;
    if (r.width() >= image.width()) {
        x = r.x() + (r.width() - image.width()) / 2;
        width = image.width();
        height = image.height();
    } else {
        x = r.x();
        width = r.width();
        height = image.height() * r.width() / image.width();
    }
    // Example: range 0..1, value 0.25, content 200 high, thumb 40 high: fraction 0.25 and y =
    // round(160 × 0.25) = 40.
    float fraction = (m_value - m_minimumValue) / (m_maximumValue - m_minimumValue);
    // An empty range or a value that is not a number would put the thumb nowhere.
    if (!std::isfinite(fraction))
        fraction = 0;
    const double y = std::round((r.height() - height) * double(fraction));
    return QRectF(x, y, width, height);
}

float VNSlidingButton::valueForY(double y) const
{
    const QRectF content = contentRectForBounds(rect());
    const double t = imageRectForContentRect(content).height();
    const double travel = content.height() - t;
    // No travel left for the thumb: the value is pinned to the minimum.
    if (travel <= 0)
        return m_minimumValue;
    // A press marks the thumb's centre, kept half a thumb from each end. Content 200 high and
    // thumb 40: travel 160, so y 100 gives (100 − 20) / 160 = 0.5, and y 5 is raised to 20, the
    // minimum.
    y = std::clamp(y, t / 2, content.height() - t / 2);
    return m_minimumValue + (m_maximumValue - m_minimumValue) * float((y - t / 2) / travel);
}

bool VNSlidingButton::hitTest(const QPointF& p) const
{
    const QRectF r = thumbRect();
    // Strict comparisons: a press exactly on the thumb's edge misses it.
    return p.x() > r.left() && p.x() < r.right() && p.y() > r.top() && p.y() < r.bottom();
}

bool VNSlidingButton::beginTracking(const VNTouchInfo& touch, QMouseEvent* event)
{
    if (!VNButton::beginTracking(touch, event))
        return false;
    setValue(valueForY(touch.location.y()));
    sendActions(TouchDown | ValueChanged);
    return true;
}

bool VNSlidingButton::continueTracking(const VNTouchInfo& touch, QMouseEvent* event)
{
    if (!VNButton::continueTracking(touch, event))
        return false;
    setValue(valueForY(touch.location.y()));
    sendActions(TouchDragInside | TouchDragOutside | ValueChanged);
    return true;
}

void VNSlidingButton::endTracking(const VNTouchInfo& touch, QMouseEvent* event)
{
    // The release point sets the final value even when the base class's tracking had stopped the
    // moves.
    setValue(valueForY(touch.location.y()));
    sendActions(ValueChanged | TouchUpInside | TouchUpOutside);
    VNButton::endTracking(touch, event);
}

void VNSlidingButton::resizeEvent(QResizeEvent* event)
{
    VNButton::resizeEvent(event);
    // A resize cancels a slide in flight, whose target frame was worked out for the old size, and
    // puts the thumb at once where the new size places it.
    if (m_animation)
        m_animation->stop();
    m_thumbView->setGeometry(thumbFrame());
}
