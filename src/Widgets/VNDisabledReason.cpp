/*
 * Keeps an action's enabled tooltip in a dynamic property the first time a reason is set, then
 * swaps tooltip and status tip between that kept text and the stored reason each time the enabled
 * state changes.
 */
#include "VNDisabledReason.h"

#include <QAction>

namespace {

constexpr const char* kEnabledTip = "VNDisabledReason.enabledToolTip";
constexpr const char* kReason = "VNDisabledReason.reason";

void showTip(QAction* action)
{
    const QString tip
        = action->isEnabled() ? VNDisabledReason::enabledToolTip(action) : action->property(kReason).toString();
    if (action->toolTip() == tip)
        return;
    action->setToolTip(tip);
    action->setStatusTip(tip);
}

} // namespace

void VNDisabledReason::set(QAction* action, const QString& reason)
{
    // Only the first call records the enabled tooltip and connects the handler, so repeated calls
    // never add connections or keep a reason as the enabled text.
    if (!action->property(kEnabledTip).isValid()) {
        action->setProperty(kEnabledTip, action->toolTip());
        QObject::connect(action, &QAction::enabledChanged, action, [action] { showTip(action); });
    }
    action->setProperty(kReason, reason);
    showTip(action);
}

void VNDisabledReason::setEnabled(QAction* action, bool enabled, const QString& reasonWhenNot)
{
    set(action, reasonWhenNot);
    action->setEnabled(enabled);
}

QString VNDisabledReason::enabledToolTip(const QAction* action)
{
    const QVariant kept = action->property(kEnabledTip);
    return kept.isValid() ? kept.toString() : action->toolTip();
}
