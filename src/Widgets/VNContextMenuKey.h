#pragma once

// Shift+F10 is the context-menu key of keyboards without a Menu key. Qt turns only the Menu
// key into a context-menu event of reason Keyboard for the control holding the keyboard (on
// X11, sent before the key itself); install() has Shift+F10 do the same, so that a control
// answers the right button, the Menu key and Shift+F10 in one place: its context-menu event
// (contextMenuEvent, an event filter, or the Qt::ActionsContextMenu policy). The event goes up
// to the control's parents while none takes it, as Qt's does; when one takes it, the key
// goes no further, and when none does, the key goes on as a key. A key held down opens one
// menu, not one per repeat. Install once, on the main thread, once the QApplication exists;
// installing again does nothing.
class VNContextMenuKey {
public:
    static void install();
};
