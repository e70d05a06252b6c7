#pragma once

#include "VNTapHoldButton.h"

#include <QEvent>

#include <optional>

// A hold button that remembers the press it tracks, so drag handlers can follow the
// mouse from their action (the mixer's strip headers, a floating popover's title).
class KRDragButton : public VNTapHoldButton {
    Q_OBJECT
public:
    using VNTapHoldButton::VNTapHoldButton;

    // The tracked press; none after a cancel.
    const std::optional<VNTouchInfo>& currentTouch() const { return m_currentTouch; }
    // The kind of the last event seen (press, move, release, or what cancelled); None before any.
    QEvent::Type currentEvent() const { return m_currentEvent; }

protected:
    bool beginTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    bool continueTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    void endTracking(const VNTouchInfo& touch, QMouseEvent* event) override;
    void cancelTracking(QEvent* event) override;

private:
    std::optional<VNTouchInfo> m_currentTouch;
    QEvent::Type m_currentEvent = QEvent::None;
};
