#pragma once

#include "VNAlertView.h"
#include "VNAlertViewDelegate.h"

#include "Error.h"

#include <functional>

// An alert that reports the tapped button's index to a block, once, when dismissed
// (0 for the cancel button, then the others in order). The delegate the caller set
// is kept only to answer whether the first other button is enabled; it gets no
// dismissal message.
class VNBlockAlertView : public VNAlertView, private VNAlertViewDelegate {
    Q_OBJECT
public:
    using Completion = std::function<void(int buttonIndex)>;

    using VNAlertView::VNAlertView;

    // Stores the block (none is allowed), keeps the caller's delegate and shows.
    void show(Completion completion);

    Completion completion() const { return m_completion; }
    void setCompletion(Completion completion) { m_completion = std::move(completion); }

    // "Processing Error" with the error's description, one "OK" button, no block.
    static VNBlockAlertView* showError(const Error& error);

private:
    void alertViewDidDismissWithButtonIndex(VNAlertView*, int index) override;
    bool respondsToShouldEnableFirstOtherButton() const override { return true; }
    bool alertViewShouldEnableFirstOtherButton(VNAlertView*) override;

    VNAlertViewDelegate* m_originalDelegate = nullptr;
    Completion m_completion;
};
