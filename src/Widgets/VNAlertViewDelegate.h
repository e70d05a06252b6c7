#pragma once

class VNAlertView;

// What an alert tells its delegate, in the platform's order: willPresent, didPresent,
// clickedButton, willDismiss, didDismiss. Every call has an empty default.
class VNAlertViewDelegate {
public:
    virtual ~VNAlertViewDelegate() = default;
    virtual void willPresentAlertView(VNAlertView*) { }
    virtual void didPresentAlertView(VNAlertView*) { }
    virtual void alertViewClickedButtonAtIndex(VNAlertView*, int) { }
    virtual void alertViewWillDismissWithButtonIndex(VNAlertView*, int) { }
    virtual void alertViewDidDismissWithButtonIndex(VNAlertView*, int) { }
    // Whether the first other button may be tapped; asked on show and on every edit
    // of the text field. Only delegates that answer it (respondsTo...) are asked.
    virtual bool respondsToShouldEnableFirstOtherButton() const { return false; }
    virtual bool alertViewShouldEnableFirstOtherButton(VNAlertView*) { return true; }
};
