#pragma once

#include "KZMenuViewController.h"
#include "VNPopoverController.h"

#include <functional>

// A menu of buttons in a popover. With a completion, a chosen button calls it and the
// menu stays; without one, the choice closes the popover. Main thread only.
class VNMenuPopoverController : public VNPopoverController, public KZMenuViewControllerDelegate {
    Q_OBJECT
public:
    using Completion = std::function<void(size_t index)>;

    // A menu of 200 x 340 points (the desktop takes the tablet's size).
    static std::shared_ptr<VNMenuPopoverController> controller();

    KZMenuViewController* menu() const { return static_cast<KZMenuViewController*>(contentViewController()); }
    size_t addButtonWithTitle(const QString& title) { return menu()->addButtonWithTitle(title); }
    void addSeparator() { menu()->addSeparator(); }
    QString buttonTitleAtIndex(size_t index) const { return menu()->buttonTitleAtIndex(index); }
    size_t numberOfButtons() const { return menu()->numberOfButtons(); }
    long cancelButtonIndex() const { return menu()->cancelButtonIndex(); }
    void setCancelButtonIndex(long index) { menu()->setCancelButtonIndex(index); }
    long destructiveButtonIndex() const { return menu()->destructiveButtonIndex(); }
    void setDestructiveButtonIndex(long index) { menu()->setDestructiveButtonIndex(index); }

    // Replaces any earlier completion, then presents.
    void presentPopoverFromRect(
        const QRectF& rect, QWidget* host, unsigned permittedArrowDirections, bool animated, Completion completion);
    using VNPopoverController::presentPopoverFromRect;

    void menuViewControllerDidSelectButtonAtIndex(KZMenuViewController* menu, size_t index) override;

protected:
    explicit VNMenuPopoverController(KZMenuViewController* menu);
    VNImage frameImage() const override;

private:
    Completion m_completion;
};
