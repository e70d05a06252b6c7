#pragma once

class KRModel;

// Connects the core to this interface at start: the core's main run loop runs inside
// Qt's event loop, and the core's user-interface hooks show and hide the modal
// progress view and show errors as "Processing Error" alerts, and level meters read
// the model's transport to know when to poll. The application's, not the widgets':
// the widgets know neither the model nor the core's hooks' owner. Call once on the
// main thread after the QApplication exists, with the model the meters read (it
// outlives the hooks, which uninstall() takes down).
class VNInterfaceHooks {
public:
    static void install(const KRModel& model);
    static void uninstall();
};
