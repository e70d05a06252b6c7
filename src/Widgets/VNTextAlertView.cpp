/*
 * Adds one text field as the alert is presented, and on dismissal passes the button index and the
 * field's text to the completion.
 */
#include "VNTextAlertView.h"

#include <QLineEdit>

void VNTextAlertView::show(Completion completion)
{
    m_completion = std::move(completion);
    // The alert becomes its own delegate, replacing any delegate set earlier.
    setDelegate(this);
    VNAlertView::show();
}

QLineEdit* VNTextAlertView::textFieldAtIndex(int index) const
{
    return singleTextFieldAtIndex(index, "Only single text field available in VNTextAlertView view");
}

void VNTextAlertView::willPresentAlertView(VNAlertView*) { addTextField(); }

void VNTextAlertView::alertViewDidDismissWithButtonIndex(VNAlertView*, int index)
{
    // Taken out before the call, so it runs once, and a completion that sets a new one is not
    // cleared afterwards.
    Completion completion = std::move(m_completion);
    m_completion = nullptr;
    if (completion)
        completion(index, VNAlertView::textField() ? VNAlertView::textField()->text() : QString());
}
