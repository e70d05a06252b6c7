/*
 * Turns touch points, the left mouse button and pad keys into pad presses and releases, all ending
 * in startPlaying or stopPlaying, which tell the delegate first and then light or darken the pad.
 * m_touches keeps each finger's last location so that handleTouchEvent can fill previousLocation;
 * the mouse is one more finger, stored under id -1. m_heldKeys records which pad keys are down, so
 * that auto-repeat and duplicate presses do not restart a pad. Losing focus releases held keys,
 * and hiding releases every finger and key.
 */
#include "DLPadsView.h"

#include "DLPad.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTouchEvent>

namespace {

// The id the mouse uses in m_touches.
constexpr int kMouseTouch = -1;
constexpr int kGap = 8;
// Rows from the bottom, as the pads are laid out.
constexpr Qt::Key kKeys[DLPadsView::kPadCount] = {
    Qt::Key_Z,
    Qt::Key_X,
    Qt::Key_C,
    Qt::Key_V,
    Qt::Key_A,
    Qt::Key_S,
    Qt::Key_D,
    Qt::Key_F,
    Qt::Key_Q,
    Qt::Key_W,
    Qt::Key_E,
    Qt::Key_R,
    Qt::Key_1,
    Qt::Key_2,
    Qt::Key_3,
    Qt::Key_4,
};

} // namespace

DLPadsView::DLPadsView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("padsView");
    setAccessibleName(tr("Pads"));
    setToolTip(tr("Play the pads with the mouse, by touch or with the keys 1-4, Q-R, A-F, Z-V"));
    setAttribute(Qt::WA_AcceptTouchEvents);
    setFocusPolicy(Qt::StrongFocus);
    // Four pads of 56 plus three gaps of 8: at least 248 on each side.
    setMinimumSize(4 * 56 + 3 * kGap, 4 * 56 + 3 * kGap);
    for (int index = 0; index < kPadCount; ++index) {
        auto* pad = new DLPad(index, keyNameForPad(index), this);
        // Assistive technology presses a pad through the button's own press action.
        connect(pad, &DLPad::pressed, this, [this, pad] { startPlaying(pad); });
        // The release half of the press action above.
        connect(pad, &DLPad::released, this, [this, pad] { stopPlaying(pad); });
        m_pads.push_back(pad);
    }
    layoutPads();
}

// For example, Key_Z gives "Z" and Key_1 gives "1".
QString DLPadsView::keyNameForPad(int index) { return QKeySequence(kKeys[index]).toString(); }

// A linear scan of the 16 entries; modifiers are not part of the key code, so callers check them
// separately.
int DLPadsView::padForKey(int key)
{
    for (int index = 0; index < kPadCount; ++index)
        if (kKeys[index] == key)
            return index;
    return -1;
}

DLPad* DLPadsView::keyAtLocation(const QPointF& p) const
{
    const QObjectList& subviews = children();
    // Walks the children from last to first, so the pad added later wins where pads overlap;
    // non-pad children and hidden pads are skipped.
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
        auto* pad = qobject_cast<DLPad*>(*it);
        if (!pad || pad->isHidden())
            continue;
        const QRect frame = pad->geometry();
        // The comparisons are strict, so a point on the edge misses: for a pad at x 10 with width
        // 56, x 10 and x 66 miss while x 10.5 hits.
        if (frame.x() < p.x() && p.x() < frame.x() + frame.width() && frame.y() < p.y()
            && p.y() < frame.y() + frame.height())
            return pad;
    }
    return nullptr;
}

void DLPadsView::startPlaying(DLPad* pad)
{
    // With no delegate the pad still lights but nothing sounds.
    if (m_delegate)
        m_delegate->padsViewDidPressPad(this, unsigned(pad->tag()));
    pad->setLit(true);
}

void DLPadsView::stopPlaying(DLPad* pad)
{
    if (m_delegate)
        m_delegate->padsViewDidReleasePad(this, unsigned(pad->tag()));
    pad->setLit(false);
}

void DLPadsView::touchesBegan(const std::vector<Touch>& touches)
{
    for (const Touch& touch : touches) {
        // A finger is tracked even when it lands between pads; it plays nothing until it slides
        // onto one.
        m_touches[touch.id] = touch.location;
        if (DLPad* pad = keyAtLocation(touch.location))
            startPlaying(pad);
    }
}

void DLPadsView::touchesMoved(const std::vector<Touch>& touches)
{
    for (const Touch& touch : touches) {
        m_touches[touch.id] = touch.location;
        DLPad* now = keyAtLocation(touch.location);
        // The old pad is found again by hit-testing the previous location, not remembered.
        DLPad* before = keyAtLocation(touch.previousLocation);
        // Moving within one pad, or within empty space, does nothing.
        if (now == before)
            continue;
        // Release comes before press, so the delegate never sees two pads held by one finger.
        if (before)
            stopPlaying(before);
        if (now)
            startPlaying(now);
    }
}

void DLPadsView::touchesEnded(const std::vector<Touch>& touches)
{
    for (const Touch& touch : touches) {
        m_touches.erase(touch.id);
        DLPad* now = keyAtLocation(touch.location);
        DLPad* before = keyAtLocation(touch.previousLocation);
        // Releases the pad under the lift point and the one under the previous location, but the
        // same pad only once.
        if (now)
            stopPlaying(now);
        if (before && before != now)
            stopPlaying(before);
    }
}

bool DLPadsView::handleTouchEvent(QTouchEvent* event)
{
    std::vector<Touch> began, moved, ended;
    for (const QEventPoint& point : event->points()) {
        const auto known = m_touches.find(point.id());
        // A new id has no stored location, so its previous location is its current one.
        const QPointF previous = known != m_touches.end() ? known->second : point.position();
        const Touch touch { point.id(), point.position(), previous };
        switch (point.state()) {
        case QEventPoint::State::Pressed:
            began.push_back(touch);
            break;
        case QEventPoint::State::Updated:
            moved.push_back(touch);
            break;
        case QEventPoint::State::Released:
            ended.push_back(touch);
            break;
        // Stationary points are skipped.
        default:
            break;
        }
    }
    // A cancel ignores the event's points and releases every tracked finger where it last was;
    // touchesEnded erases them from m_touches.
    if (event->type() == QEvent::TouchCancel) {
        std::vector<Touch> cancelled;
        for (const auto& [id, location] : m_touches)
            cancelled.push_back({ id, location, location });
        touchesCancelled(cancelled);
        return true;
    }
    // Within one event, new fingers are handled before moves, and moves before lifts.
    touchesBegan(began);
    touchesMoved(moved);
    touchesEnded(ended);
    return true;
}

bool DLPadsView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        // Qt sends later updates of a touch sequence only to a widget that accepted its
        // TouchBegin.
        event->accept();
        return handleTouchEvent(static_cast<QTouchEvent*>(event));
    case QEvent::ShortcutOverride: {
        // While the pads have the keyboard their keys play, whatever else those keys do.
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting the override makes Qt deliver the key as a key press instead of firing a
        // shortcut; only keys with no modifier, or only the keypad modifier, are taken, so Shift+Z
        // is left alone.
        if (padForKey(key->key()) >= 0 && !(key->modifiers() & ~Qt::KeypadModifier)) {
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void DLPadsView::mousePressEvent(QMouseEvent* event)
{
    // Only the left button plays, and a second press while the mouse finger is down is ignored.
    if (event->button() != Qt::LeftButton || m_touches.count(kMouseTouch))
        return;
    // Clicking gives the view the keyboard, so the pad keys work from then on.
    setFocus(Qt::MouseFocusReason);
    touchesBegan({ { kMouseTouch, event->position(), event->position() } });
}

void DLPadsView::mouseMoveEvent(QMouseEvent* event)
{
    const auto known = m_touches.find(kMouseTouch);
    if (known == m_touches.end())
        return;
    touchesMoved({ { kMouseTouch, event->position(), known->second } });
}

void DLPadsView::mouseReleaseEvent(QMouseEvent* event)
{
    const auto known = m_touches.find(kMouseTouch);
    if (event->button() != Qt::LeftButton || known == m_touches.end())
        return;
    touchesEnded({ { kMouseTouch, event->position(), known->second } });
}

void DLPadsView::keyPressEvent(QKeyEvent* event)
{
    const int index = padForKey(event->key());
    // Keys with a modifier go to the base class, matching the ShortcutOverride check.
    if (index < 0 || (event->modifiers() & ~Qt::KeypadModifier)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Auto-repeat is ignored, and the insert fails for a key already held, so one physical press
    // plays the pad once.
    if (!event->isAutoRepeat() && m_heldKeys.insert(index).second)
        startPlaying(m_pads[size_t(index)]);
}

void DLPadsView::keyReleaseEvent(QKeyEvent* event)
{
    const int index = padForKey(event->key());
    if (index < 0) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    // The release does not check modifiers, so a key pressed plainly still releases if a modifier
    // was added in the meantime.
    if (!event->isAutoRepeat() && m_heldKeys.erase(index))
        stopPlaying(m_pads[size_t(index)]);
}

void DLPadsView::releaseKeys()
{
    // The set is emptied before any delegate call, so m_heldKeys is already empty while the
    // delegate hears the releases.
    const std::set<int> held = std::exchange(m_heldKeys, {});
    for (int index : held)
        stopPlaying(m_pads[size_t(index)]);
}

void DLPadsView::releaseEverything()
{
    // Each finger ends where it last was.
    std::vector<Touch> down;
    for (const auto& [id, location] : m_touches)
        down.push_back({ id, location, location });
    touchesCancelled(down);
    releaseKeys();
}

void DLPadsView::focusOutEvent(QFocusEvent* event)
{
    // A key released while another window has the keyboard never comes here.
    releaseKeys();
    QWidget::focusOutEvent(event);
}

void DLPadsView::hideEvent(QHideEvent* event)
{
    // Hiding releases fingers and keys, so no pad stays lit or sounding.
    releaseEverything();
    QWidget::hideEvent(event);
}

void DLPadsView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutPads();
}

void DLPadsView::layoutPads()
{
    // For a 300 by 248 view, (300-24)/4 is 69 and (248-24)/4 is 56, so the side is 56; it is never
    // less than 1.
    const int side = std::max(1, std::min((width() - 3 * kGap) / 4, (height() - 3 * kGap) / 4));
    // Centres the grid: (300 - (224 + 24)) / 2 is 26.
    const int left = (width() - (4 * side + 3 * kGap)) / 2;
    const int top = (height() - (4 * side + 3 * kGap)) / 2;
    for (int index = 0; index < kPadCount; ++index) {
        // Index 5 gives column 1 and row 2, the second row from the bottom.
        const int column = index % 4;
        const int row = 3 - index / 4; // pad 0 at the bottom left
        m_pads[size_t(index)]->setGeometry(left + column * (side + kGap), top + row * (side + kGap), side, side);
    }
}

void DLPadsView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x1c, 0x1e, 0x22));
    // The ring shows while the view has the keyboard, that is, while the pad keys play.
    if (hasFocus()) {
        painter.setPen(QPen(QColor(0xf0, 0xa0, 0x30), 2));
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}
