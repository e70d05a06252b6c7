#pragma once

class QWidget;
class VNSlidingButton;

// Makes the widget kit's drawn controls known to screen readers and to tests that
// drive the application through AT-SPI: knobs read as dials and faders as sliders,
// both with a value that can be read and set; level meters as progress bars with a
// read-only value; other drawn buttons as push buttons that can be pressed; table rows as
// menu items (a row acts) or, in a list of choices, as list items that can be checked,
// the chosen one checked, named after their title. The name is the control's accessible
// name (set by each screen). Install once, on the main thread, after the QApplication
// exists.
class VNAccessibility {
public:
    static void install();
    // For a fader whose value runs the other way from the level it stands for (the
    // level is minimum + maximum - value): screen readers read and set that level.
    static void setReadsLevelReversed(VNSlidingButton* fader);
    // The rows of this table (or of any table inside it) are choices.
    static void setChoiceList(QWidget* table);
    // Whether w is a choice: a row with a check mark of its own, or a row or table inside a
    // list of choices.
    static bool rowsAreChoices(const QWidget* w);
};
