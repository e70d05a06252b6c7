#pragma once

// What the settings screens share about where they are shown: the popover size (the
// desktop is the large screen), the navigation stack a screen is pushed onto, and
// closing the popover that shows a screen. Main thread only.

#include <QSizeF>

class VNNavigationController;
class VNViewController;

inline constexpr QSizeF kSettingsPopoverSize { 280, 400 };

// The stack the screen is on; null when it is shown on its own.
VNNavigationController* settingsNavigationOf(const VNViewController* screen);
// Closes the popover showing the screen, or the stack it is on; nothing when none does.
void dismissSettingsPopover(VNViewController* screen);
