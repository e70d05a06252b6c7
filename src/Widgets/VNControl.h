#pragma once

#include <QPointF>
#include <QWidget>

#include <functional>
#include <vector>

// A press followed by the mouse: where it is and where it was, in the control's
// coordinates (the platform's touch).
struct VNTouchInfo {
    QPointF location;
    QPointF previousLocation;
    // Same point in the parent widget's coordinates (the platform's "in superview").
    QPointF locationInParent;
};

// A control with the platform's target-action model: targets registered for event
// bits, tracking driven by mouse press, move and release (the implicit grab keeps
// moves and the release coming after the pointer leaves). Main thread only.
class VNControl : public QWidget {
    Q_OBJECT
public:
    // The platform's control-event bits, by value: screens and tests compare masks.
    enum Event : unsigned {
        TouchDown = 1u << 0,
        TouchDownRepeat = 1u << 1,
        TouchDragInside = 1u << 2,
        TouchDragOutside = 1u << 3,
        TouchDragEnter = 1u << 4,
        TouchDragExit = 1u << 5,
        TouchUpInside = 1u << 6,
        TouchUpOutside = 1u << 7,
        TouchCancel = 1u << 8,
        ValueChanged = 1u << 12,
        EditingDidBegin = 1u << 16,
        EditingChanged = 1u << 17,
        EditingDidEnd = 1u << 18,
        EditingDidEndOnExit = 1u << 19,
        AllTouchEvents = 0x0FFFu,
        AllEditingEvents = 0x000F0000u,
        AllEvents = 0xFFFFFFFFu,
    };
    // The platform's control-state bits.
    enum State : unsigned { Normal = 0, Highlighted = 1u << 0, Disabled = 1u << 1, Selected = 1u << 2 };

    using Action = std::function<void(VNControl* sender, unsigned events)>;

    explicit VNControl(QWidget* parent = nullptr);

    // Calls action for every sent event set that shares a bit with mask; answers an
    // id for removeTarget.
    int addTarget(Action action, unsigned mask);
    void removeTarget(int id);
    // Calls every target whose mask shares a bit with events, in registration order.
    void sendActions(unsigned events);
    // Whether some target listens for any of these bits.
    bool hasTargetsFor(unsigned events) const;

    unsigned state() const;
    bool isHighlighted() const { return m_highlighted; }
    bool isSelected() const { return m_selected; }
    virtual void setHighlighted(bool highlighted);
    virtual void setSelected(bool selected);
    bool isTracking() const { return m_tracking; }
    bool isTouchInside() const { return m_touchInside; }

    // How far outside its bounds a drag still counts as inside, in points.
    static constexpr int kDragSlop = 70;

protected:
    // Tracking, as the platform's: the base accepts and sends nothing.
    virtual bool beginTracking(const VNTouchInfo& touch, QMouseEvent* event);
    virtual bool continueTracking(const VNTouchInfo& touch, QMouseEvent* event);
    virtual void endTracking(const VNTouchInfo& touch, QMouseEvent* event);
    virtual void cancelTracking(QEvent* event);

    // Whether a press at p in this control's coordinates is taken (the platform's hit test).
    virtual bool hitTest(const QPointF& p) const { return rect().contains(p.toPoint()); }
    // Whether the mouse handlers send touch down, drag inside/outside and up inside/outside
    // themselves; controls that send the full masks from their tracking say no.
    virtual bool sendsTouchEvents() const { return true; }
    // Called after highlight, selection or enabling changed.
    virtual void stateDidChange() { update(); }

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Ends the current press as cancelled (a recogniser took it, or the control went
    // away): cancelTracking, touch cancel; the release that follows is ignored.
    void cancelCurrentTouch(QEvent* event);

    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    VNTouchInfo touchFor(QMouseEvent* event);
    bool insideWithSlop(const QPointF& p) const;

    struct Target {
        int id;
        Action action;
        unsigned mask;
    };
    std::vector<Target> m_targets;
    int m_nextTargetId = 1;
    bool m_highlighted = false;
    bool m_selected = false;
    bool m_tracking = false;
    bool m_pressed = false;
    bool m_touchInside = false;
    QPointF m_lastLocation;
};
