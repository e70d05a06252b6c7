#pragma once

// Gives the widget kit's fader and level meter what screen readers and AT-SPI tests
// read of a standard slider and level bar: a role and a value (the fader's value is
// the level it stands for, 1 - its position, as the screens show it). Main thread.
namespace KRInstrumentAccessibility {
// Installs the interface factory once; later calls do nothing.
void install();
} // namespace KRInstrumentAccessibility
