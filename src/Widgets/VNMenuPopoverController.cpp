/*
 * Wraps a menu controller in a popover that acts as the menu's delegate. A chosen button comes
 * back here and goes either to the completion given at presentation or to dismissing the popover.
 */
#include "VNMenuPopoverController.h"

std::shared_ptr<VNMenuPopoverController> VNMenuPopoverController::controller()
{
    auto* menu = KZMenuViewController::controller();
    menu->setContentSizeForViewInPopover({ 200, 340 });
    auto popover = std::shared_ptr<VNMenuPopoverController>(new VNMenuPopoverController(menu));
    menu->setDelegate(popover.get());
    return popover;
}

VNMenuPopoverController::VNMenuPopoverController(KZMenuViewController* menu)
    : VNPopoverController(menu)
{
}

VNImage VNMenuPopoverController::frameImage() const
{
    return VNImage::named("PopoverMenuFrame.png").stretchable(22, 32);
}

void VNMenuPopoverController::presentPopoverFromRect(
    const QRectF& rect, QWidget* host, unsigned permitted, bool animated, Completion completion)
{
    m_completion = std::move(completion);
    VNPopoverController::presentPopoverFromRect(rect, host, permitted, animated);
}

void VNMenuPopoverController::menuViewControllerDidSelectButtonAtIndex(KZMenuViewController*, size_t index)
{
    // With a completion set, nothing dismisses the popover here; closing it is up to the
    // completion.
    if (m_completion)
        m_completion(index);
    else
        dismissPopoverAnimated(true);
}
