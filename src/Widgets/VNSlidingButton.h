#pragma once

#include "VNButton.h"

#include <QPointer>

class VNImageView;
class QVariantAnimation;

// The vertical fader: a thumb slides along the height, the minimum value at the top
// and the maximum at the bottom. Only a press strictly inside the thumb is taken;
// others pass to the parent, so a strip can be dragged beside its fader.
// Sends touch down | value changed on press, drag inside | drag outside | value
// changed on every move, value changed | up inside | up outside on release.
class VNSlidingButton : public VNButton {
    Q_OBJECT
public:
    // With the fader thumb artwork; screens may set another with setThumbImage.
    explicit VNSlidingButton(QWidget* parent = nullptr);

    // Not clamped: a value beyond the range puts the thumb beyond the track. Moves
    // the thumb over 0.2 s.
    void setValue(float value);
    float value() const { return m_value; }
    // Plain storage; the thumb moves at the next setValue. They must differ.
    void setMinimumValue(float v) { m_minimumValue = v; }
    float minimumValue() const { return m_minimumValue; }
    void setMaximumValue(float v) { m_maximumValue = v; }
    float maximumValue() const { return m_maximumValue; }

    // Opacity 0.7, radius 2, offset (0, 3) on the thumb; off clears it.
    void setDropsShadow(bool drops);
    bool dropsShadow() const { return m_dropsShadow; }

    void setThumbImage(const VNImage& image);
    VNImage thumbImage() const;
    VNImageView* thumbView() const { return m_thumbView; }

    // The thumb rectangle for a content rectangle: centred at its own size when it
    // fits the width, else scaled to the width; y from the value, R.y not added.
    QRectF imageRectForContentRect(const QRectF& contentRect) const override;
    QRectF thumbRect() const { return imageRectForContentRect(contentRectForBounds(rect())); }
    // The value a press at y (this fader's coordinates) stands for, within the range.
    float valueForY(double y) const;

protected:
    bool beginTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    bool continueTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    void endTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    bool sendsTouchEvents() const override { return false; }
    bool hitTest(const QPointF& p) const override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect thumbFrame() const;

    VNImageView* m_thumbView;
    float m_value = 0;
    float m_minimumValue = 0;
    float m_maximumValue = 1.0f;
    bool m_dropsShadow = false;
    QPointer<QVariantAnimation> m_animation;
};
