#pragma once

// Connects the core to this interface at start: the core's main run loop runs inside
// Qt's event loop, and the core's user-interface hooks show and hide the modal
// progress view and show errors as "Processing Error" alerts, and level meters read
// the model's transport to know when to poll. The application's, not the widgets':
// the widgets know neither the model nor the core's hooks' owner. Call once on the
// main thread after the QApplication exists.
class VNInterfaceHooks {
public:
    static void install();
    static void uninstall();
};
