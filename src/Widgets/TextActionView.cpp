/*
 * Takes the delegate role for itself while the alert is shown, adding its text field before
 * presentation and handing the role back to the caller's delegate once presented.
 */
#include "TextActionView.h"

#include <QLineEdit>

void TextActionView::show()
{
    // Skipped when the alert is already its own delegate, so a second show keeps the caller's
    // delegate rather than storing itself.
    if (delegate() != this)
        m_originalDelegate = delegate();
    setDelegate(this);
    VNAlertView::show();
}

QLineEdit* TextActionView::textFieldAtIndex(int index) const
{
    return singleTextFieldAtIndex(index, "Only single text field available in TextAction view");
}

void TextActionView::willPresentAlertView(VNAlertView* alert)
{
    addTextField();
    if (m_originalDelegate)
        m_originalDelegate->willPresentAlertView(alert);
}

void TextActionView::didPresentAlertView(VNAlertView* alert)
{
    // Cleared before the call, so the original delegate gets the role back even if it shows the
    // alert again.
    VNAlertViewDelegate* original = m_originalDelegate;
    m_originalDelegate = nullptr;
    setDelegate(original);
    if (original)
        original->didPresentAlertView(alert);
}
