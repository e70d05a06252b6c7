#pragma once

#include "VNAlertView.h"
#include "VNAlertViewDelegate.h"

#include <functional>

// An alert with one text field whose block gets the button index and the text.
// Return in the field acts as the first other button. A caller's delegate is dropped.
class VNTextAlertView : public VNAlertView, private VNAlertViewDelegate {
    Q_OBJECT
public:
    using Completion = std::function<void(int buttonIndex, const QString& text)>;

    using VNAlertView::VNAlertView;

    void show(Completion completion);
    Completion completion() const { return m_completion; }
    void setCompletion(Completion completion) { m_completion = std::move(completion); }

    QLineEdit* textField() const { return VNAlertView::textField(); }
    // The field for 0; std::out_of_range with the platform's reason above 0.
    QLineEdit* textFieldAtIndex(int index) const override;

private:
    void willPresentAlertView(VNAlertView*) override;
    void alertViewDidDismissWithButtonIndex(VNAlertView*, int index) override;

    Completion m_completion;
};
