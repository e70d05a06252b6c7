#pragma once

// A control that cannot be used now says why in its tooltip: the tooltip an action has
// is what it does while enabled; the reason given here replaces it (tooltip and status
// tip) for as long as the action is disabled, and the action's own comes back when it is
// enabled again. The buttons showing the action (QToolButton::setDefaultAction) follow.
// Main thread only.

class QAction;
class QString;

class VNDisabledReason {
public:
    // Why `action` is disabled, shown while it is; set it again when the reason changes.
    // The action's tooltip when first called is the one it shows while enabled.
    static void set(QAction* action, const QString& reason);
    // set(), then the enabled state, for a caller that decides both at once.
    static void setEnabled(QAction* action, bool enabled, const QString& reasonWhenNot);
    // The tooltip the action shows while enabled.
    static QString enabledToolTip(const QAction* action);
};
