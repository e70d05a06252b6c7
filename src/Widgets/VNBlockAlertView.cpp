/*
 * Shows an alert whose dismissal is delivered once to a stored completion block, by installing
 * itself as its own delegate while remembering the delegate set before show. That earlier delegate
 * is asked only whether the first other button is enabled.
 */
#include "VNBlockAlertView.h"

void VNBlockAlertView::show(Completion completion)
{
    m_completion = std::move(completion);
    // Without this check a second show would record this object as its own original delegate.
    if (delegate() != this)
        m_originalDelegate = delegate();
    setDelegate(this);
    VNAlertView::show();
}

void VNBlockAlertView::alertViewDidDismissWithButtonIndex(VNAlertView*, int index)
{
    // Taken out first, so the block runs once even if it dismisses again.
    Completion completion = std::move(m_completion);
    m_completion = nullptr;
    if (completion)
        completion(index);
}

bool VNBlockAlertView::alertViewShouldEnableFirstOtherButton(VNAlertView* alert)
{
    if (m_originalDelegate && m_originalDelegate->respondsToShouldEnableFirstOtherButton())
        return m_originalDelegate->alertViewShouldEnableFirstOtherButton(alert);
    return true;
}

VNBlockAlertView* VNBlockAlertView::showError(const Error& error)
{
    auto* alert = new VNBlockAlertView(
        tr("Processing Error"), QString::fromStdString(error.description), nullptr, tr("OK"), {});
    alert->show(nullptr);
    return alert;
}
