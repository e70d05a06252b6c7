#include "VNInterfaceHooks.h"

#include "ModalProgressView.h"
#include "UserInterfaceHooks.h"
#include "VNBlockAlertView.h"
#include "VNMainRunLoopDriver.h"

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
        if (ModalProgressView* progress = ModalProgressView::currentInstance())
            progress->dismiss();
    };
    hooks.errorShown = [](const Error& error) { VNBlockAlertView::showError(error); };
}

void VNInterfaceHooks::uninstall()
{
    UserInterfaceHooks::installed() = UserInterfaceHooks();
    VNMainRunLoopDriver::uninstall();
}
