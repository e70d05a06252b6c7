#pragma once

// Our own small gesture recognizers over Qt's mouse, wheel and touch events, with the state
// machine, target action and delegate decisions of the platform's recognizers: possible ->
// began -> changed -> ended / cancelled / failed, a tap being discrete (possible -> ended).
// A VNGestureArena on the view feeds them touches and arbitrates between them. Positions are
// in points of the view (its logical pixels). Main thread only.

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include "VNGestureArena.h"

#include <functional>
#include <memory>
#include <vector>

class Timer;

enum class VNGestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

// One finger, or its desktop twin: the left button, a synthetic pair for a zoom wheel.
struct VNTouch {
    int id = 0;
    QPointF position; // points, in the view
};

class VNGestureRecognizer {
public:
    using Action = std::function<void(VNGestureRecognizer&)>;
    virtual ~VNGestureRecognizer();

    VNGestureState state() const { return m_state; }
    // The view the recognizer is attached to (through its arena); null when detached.
    QWidget* view() const;

    // Target action: called on every state change past possible, and on every change.
    void setAction(Action action) { m_action = std::move(action); }
    // Delegate decisions. shouldBegin gates the recognizer (NO makes it fail); two recognizers
    // recognize together when either one's shouldRecognizeSimultaneously answers YES.
    std::function<bool(VNGestureRecognizer&)> shouldBegin;
    std::function<bool(VNGestureRecognizer&, VNGestureRecognizer&)> shouldRecognizeSimultaneously;

    // Lower goes first when several want the same touches: the gated drags win over scrolling.
    int priority() const { return m_priority; }
    void setPriority(int priority) { m_priority = priority; }

    // The centroid of the touches, in points of `view` (the recognizer's view when null).
    virtual QPointF locationInView(QWidget* view) const;
    QPointF locationOfTouch(std::size_t index, QWidget* view) const;
    std::size_t numberOfTouches() const { return m_touches.size(); }

    // Arena entry points --------------------------------------------------------------
    virtual void touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton);
    virtual void touchesMoved(const std::vector<VNTouch>& touches);
    virtual void touchesEnded();
    void cancel();
    // Back to possible once every touch has gone.
    void reset();
    void attach(VNGestureArena* arena) { m_arena = arena; }
    // Whether this recognizer reacts to a plain wheel (the scrolling twin).
    virtual bool acceptsScroll() const { return false; }

protected:
    VNGestureRecognizer() = default;
    // Asks the arena (gate, other recognizers) and moves to Began, or fails.
    bool tryToBegin();
    // Discrete recognizers: possible -> ended, through the same arbitration.
    bool tryToRecognize();
    void setState(VNGestureState state);
    void fail() { m_state = VNGestureState::Failed; }
    QPointF mapToView(QPointF point, QWidget* view) const;

    std::vector<VNTouch> m_touches;
    QPointF m_startLocation;

private:
    friend class VNGestureArena;
    VNGestureState m_state = VNGestureState::Possible;
    Action m_action;
    int m_priority = 10;
    // The arena goes with its view, which may go first.
    QPointer<VNGestureArena> m_arena;
};

class VNTapGestureRecognizer : public VNGestureRecognizer {
public:
    explicit VNTapGestureRecognizer(Action action) { setAction(std::move(action)); }
    void touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton) override;
    void touchesMoved(const std::vector<VNTouch>& touches) override;
    void touchesEnded() override;
};

// Begins once the touches have stayed within `allowableMovement` points for the minimum
// duration (main-loop seconds); a secondary button begins it at once (the right-click twin).
class VNLongPressGestureRecognizer : public VNGestureRecognizer {
public:
    explicit VNLongPressGestureRecognizer(Action action) { setAction(std::move(action)); }
    ~VNLongPressGestureRecognizer() override;
    double minimumPressDuration = 0.5;
    double allowableMovement = 10;
    // Whether the right-click twin begins it; a press that only a held finger should make
    // (the selector's) fails on the secondary button, which is the context menu's.
    bool beginsOnSecondaryButton = true;
    void touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton) override;
    void touchesMoved(const std::vector<VNTouch>& touches) override;
    void touchesEnded() override;

private:
    void stopTimer();
    std::shared_ptr<Timer> m_timer;
};

// Begins after the touches moved kPanHysteresis points; the translation runs from where they
// went down, the velocity is measured over the last tenth of a second (main-loop clock).
class VNPanGestureRecognizer : public VNGestureRecognizer {
public:
    static constexpr double kPanHysteresis = 4;
    explicit VNPanGestureRecognizer(Action action) { setAction(std::move(action)); }
    virtual QPointF translationInView(QWidget* view) const;
    virtual void setTranslation(QPointF translation, QWidget* view);
    virtual QPointF velocityInView(QWidget* view) const;
    void touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton) override;
    void touchesMoved(const std::vector<VNTouch>& touches) override;
    void touchesEnded() override;
    bool acceptsScroll() const override { return m_acceptsScroll; }
    void setAcceptsScroll(bool accepts) { m_acceptsScroll = accepts; }
    // While the arena plays a wheel scroll through it, any movement begins the pan.
    void setScrolling(bool scrolling) { m_scrolling = scrolling; }

private:
    struct Sample {
        double time;
        QPointF location;
    };
    QPointF m_translationOrigin;
    std::vector<Sample> m_samples;
    QPointF m_velocity;
    bool m_acceptsScroll = false;
    bool m_scrolling = false;
};

// Two touches: scale = distance / distance when the scale was last set, times that scale.
// One touch scales by 1. Velocity in scale per second.
class VNPinchGestureRecognizer : public VNGestureRecognizer {
public:
    explicit VNPinchGestureRecognizer(Action action) { setAction(std::move(action)); }
    virtual double scale() const;
    virtual void setScale(double scale);
    virtual double velocity() const { return m_velocity; }
    void touchesBegan(const std::vector<VNTouch>& touches, bool secondaryButton) override;
    void touchesMoved(const std::vector<VNTouch>& touches) override;
    void touchesEnded() override;

private:
    double distance() const;
    double m_baseScale = 1;
    double m_baseDistance = 0;
    double m_velocity = 0;
    double m_lastScale = 1;
    double m_lastTime = 0;
};
