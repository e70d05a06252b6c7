#pragma once

// Feeds a view's recognizers the touches of its mouse, wheel and touch events and arbitrates
// between them as the platform does: every recognizer sees every touch, in priority order; a
// recognizer whose gate says NO fails; one may begin only while no other has begun unless the
// two may recognize together, and when one begins, the others still possible that may not
// recognize with it fail. Desktop twins: the left button is one finger (Alt held adds a
// second at the same place); the right button is a press held long enough at once; a plain
// wheel scrolls through the recognizers that accept it; Ctrl+wheel is a pinch of a horizontal
// pair of fingers, Ctrl+Shift+wheel of a vertical pair. Main thread only.

#include <QObject>
#include <QPointF>
#include <QPointer>

#include <vector>

class QWidget;
class QWheelEvent;
class VNGestureRecognizer;
struct VNTouch;

class VNGestureArena : public QObject {
    Q_OBJECT
public:
    // The arena of a view, made on first use and owned by it.
    static VNGestureArena* forView(QWidget* view);
    ~VNGestureArena() override;
    QWidget* view() const { return m_view; }

    // Not owned; a recognizer removes itself when it goes.
    void addGestureRecognizer(VNGestureRecognizer* recognizer);
    void removeGestureRecognizer(VNGestureRecognizer* recognizer);
    const std::vector<VNGestureRecognizer*>& gestureRecognizers() const { return m_recognizers; }

    // While off, the view takes no gestures (recording).
    bool userInteractionEnabled() const { return m_enabled; }
    void setUserInteractionEnabled(bool enabled);

    // Called by a recognizer that wants to begin (or, discrete, to be recognized).
    bool mayBegin(VNGestureRecognizer& recognizer);

    // How far one wheel notch (120 eighths of a degree) scrolls, in points, and zooms.
    static constexpr double kScrollPerNotch = 40;
    static constexpr double kZoomPerNotch = 1.25;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit VNGestureArena(QWidget* view);
    std::vector<VNGestureRecognizer*> ordered() const;
    // An action may remove recognizers (a selection change drops the segment editor's): the
    // passes of a press, a move, a release or a cancel over a snapshot ask this before they
    // tell one.
    bool holds(const VNGestureRecognizer* recognizer) const;
    void began(const std::vector<VNTouch>& touches, bool secondary);
    void moved(const std::vector<VNTouch>& touches);
    void ended();
    void wheel(QWheelEvent* event);

    QWidget* m_view;
    std::vector<VNGestureRecognizer*> m_recognizers;
    bool m_enabled = true;
    bool m_tracking = false;
    bool m_secondFinger = false;
};
