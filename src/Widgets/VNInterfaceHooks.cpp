/*
 * Connects the application's interface hooks to the kit: progress messages go to the shared modal
 * progress view, errors to a blocking alert, and volume meters read the shared model's session,
 * saving and playing state. uninstall undoes these in reverse order, the run loop driver last.
 */
#include "VNInterfaceHooks.h"

#include "KRModel.h"
#include "ModalProgressView.h"
#include "UserInterfaceHooks.h"
#include "VNBlockAlertView.h"
#include "VNMainRunLoopDriver.h"
#include "VNVolumeLevelIndicator.h"

#include <QLabel>

void VNInterfaceHooks::install()
{
    VNMainRunLoopDriver::install();
    UserInterfaceHooks& hooks = UserInterfaceHooks::installed();
    hooks.progressShown = [](const std::string& message) {
        ModalProgressView* progress = ModalProgressView::progressView();
        progress->textLabel()->setText(QString::fromStdString(message));
        progress->presentInRootViewController();
    };
    hooks.progressHidden = [] {
        // Hiding when no progress view exists does nothing.
        if (ModalProgressView* progress = ModalProgressView::currentInstance())
            progress->dismiss();
    };
    hooks.errorShown = [](const Error& error) { VNBlockAlertView::showError(error); };
    // Meters poll only while the model plays; read on every frame of an updating meter.
    VNVolumeLevelIndicator::setModelStateProvider([] {
        const KRModel& model = KRModel::sharedModel();
        return VNVolumeLevelIndicator::ModelState {model.currentSession() != nullptr, model.isSessionSavingState(),
                                                   model.playing()};
    });
}

void VNInterfaceHooks::uninstall()
{
    // A default-constructed set of hooks drops all three handlers at once.
    UserInterfaceHooks::installed() = UserInterfaceHooks();
    VNVolumeLevelIndicator::setModelStateProvider({});
    VNMainRunLoopDriver::uninstall();
}
