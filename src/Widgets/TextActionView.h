#pragma once

#include "VNAlertView.h"
#include "VNAlertViewDelegate.h"

#include <QVariant>

// An alert with one text field that hands the delegate role back to the caller once
// it is shown: from then on the caller's delegate gets the button and dismissal calls
// and reads the text from textField. Return acts as the first other button.
class TextActionView : public VNAlertView, private VNAlertViewDelegate {
    Q_OBJECT
public:
    using VNAlertView::VNAlertView;

    void show();

    QLineEdit* textField() const { return VNAlertView::textField(); }
    // The field for 0; std::out_of_range with the platform's reason above 0.
    QLineEdit* textFieldAtIndex(int index) const override;

    unsigned tag() const { return m_tag; }
    void setTag(unsigned tag) { m_tag = tag; }
    // Anything the caller attaches; kept as long as the alert.
    QVariant context() const { return m_context; }
    void setContext(const QVariant& context) { m_context = context; }
    VNAlertViewDelegate* originalDelegate() const { return m_originalDelegate; }

private:
    void willPresentAlertView(VNAlertView*) override;
    void didPresentAlertView(VNAlertView*) override;

    VNAlertViewDelegate* m_originalDelegate = nullptr;
    unsigned m_tag = 0;
    QVariant m_context;
};
