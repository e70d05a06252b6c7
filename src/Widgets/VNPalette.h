#pragma once

// The application's one palette, which every window, dialog, popover, table and alert draws
// with: dark, or a dark palette of higher contrast (black and white, a yellow selection)
// when the desktop asks for more contrast. Screens take their colours from it rather than
// setting their own. Main thread only.

#include <QPalette>

namespace VNPalette {

enum class Contrast { Normal, High };

QPalette palette(Contrast contrast);

// What the desktop asks for: the settings portal's "contrast" of the appearance settings
// (1: higher contrast), else a GTK theme named as a high-contrast one (GTK_THEME).
Contrast desktopContrast();

// Puts the palette on the application, with the Fusion style, which draws every control
// from the palette whatever the desktop's style.
void install(Contrast contrast);

// WCAG's contrast ratio of two colours, 1 (none) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

} // namespace VNPalette
