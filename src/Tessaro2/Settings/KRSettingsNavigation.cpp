/*
 * Finds a settings screen's navigation stack through its Qt parent, and closes the popover holding
 * a screen by trying the screen first, then its stack.
 */
#include "KRSettingsNavigation.h"

#include "VNNavigationController.h"
#include "VNPopoverController.h"

VNNavigationController* settingsNavigationOf(const VNViewController* screen)
{
    return screen ? qobject_cast<VNNavigationController*>(screen->parent()) : nullptr;
}

void dismissSettingsPopover(VNViewController* screen)
{
    VNPopoverController* popover = VNPopoverController::popoverControllerOf(screen);
    if (!popover)
        if (VNNavigationController* stack = settingsNavigationOf(screen))
            popover = VNPopoverController::popoverControllerOf(stack);
    if (popover)
        popover->dismissPopoverAnimated(true);
}
