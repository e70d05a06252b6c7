#pragma once

// A scroll area that holds controls shows the one that takes the keyboard. However the
// keyboard came there (Tab, a shortcut, a screen handing it over), each area given to keep()
// that holds the control scrolls as little as it must to show it whole, the innermost first,
// so a control inside nested areas comes into the window's sight. A control larger than the
// area shows its middle. A click that gives the keyboard scrolls nothing: the control is
// where the pointer is, and moving it away under a press would make a drag jump. Main thread
// only, once the QApplication exists.

class QScrollArea;

namespace VNKeyboardInSight {

// From now on `area` scrolls the control that takes the keyboard inside it into sight.
void keep(QScrollArea* area);

} // namespace VNKeyboardInSight
