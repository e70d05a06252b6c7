#pragma once

// Sixteen pads that play an instrument: every finger (a touch point, or the mouse as
// one finger) presses the pad under it, releases it when sliding off (before pressing
// the pad it slides onto) and when lifted. A point on a pad's edge is outside it; where
// pads overlap the one added later wins. The keyboard is the desktop twin: one key per
// pad, laid out as the pads are (bottom row Z X C V, then A S D F, Q W E R, 1 2 3 4),
// held keys playing while down. Main thread only.

#include <QPointF>
#include <QWidget>

#include <map>
#include <set>
#include <vector>

class DLPad;
class DLPadsView;
class QTouchEvent;

class DLPadsViewDelegate {
public:
    virtual ~DLPadsViewDelegate() = default;
    virtual void padsViewDidPressPad(DLPadsView* view, unsigned pad) = 0;
    virtual void padsViewDidReleasePad(DLPadsView* view, unsigned pad) = 0;
};

class DLPadsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPadCount = 16;

    explicit DLPadsView(QWidget* parent = nullptr);

    // Not owned.
    void setDelegate(DLPadsViewDelegate* delegate) { m_delegate = delegate; }
    DLPadsViewDelegate* delegate() const { return m_delegate; }

    // The pad strictly under p (this view's coordinates), the topmost where pads overlap.
    DLPad* keyAtLocation(const QPointF& p) const;
    // Tells the delegate, then lights the pad (or darkens it).
    void startPlaying(DLPad* pad);
    void stopPlaying(DLPad* pad);

    // One finger of a touch event: where it is and where it was at the last event.
    struct Touch {
        int id = 0;
        QPointF location;
        QPointF previousLocation;
    };
    void touchesBegan(const std::vector<Touch>& touches);
    void touchesMoved(const std::vector<Touch>& touches);
    void touchesEnded(const std::vector<Touch>& touches);
    void touchesCancelled(const std::vector<Touch>& touches) { touchesEnded(touches); }

    DLPad* pad(int index) const { return m_pads[size_t(index)]; }
    // The key that plays a pad ("Z" for pad 0 ... "4" for pad 15), and the reverse (-1: none).
    static QString keyNameForPad(int index);
    static int padForKey(int key);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool handleTouchEvent(QTouchEvent* event);
    // Releases what fingers and keys still hold (the view went away or lost the keyboard).
    void releaseEverything();
    void releaseKeys();
    void layoutPads();

    DLPadsViewDelegate* m_delegate = nullptr;
    std::vector<DLPad*> m_pads;
    // Fingers down, by id, with their last location (the mouse is id -1).
    std::map<int, QPointF> m_touches;
    std::set<int> m_heldKeys;
};
