/*
 * Fills the core's installed UserInterfaceHooks with lambdas that drive this interface: numbered
 * progress overlays, status text on the root controller, and error, message, choice and
 * number-entry alerts. It also installs a level-meter provider that reads the model. The three
 * progress hooks share one Shown object keyed by the core's numbers. uninstall clears the hooks
 * and the provider before removing the run loop driver, the reverse of install's order.
 */
#include "VNInterfaceHooks.h"

#include "KRMainViewController.h"
#include "KRModel.h"
#include "ModalProgressView.h"
#include "UserInterfaceHooks.h"
#include "VNBlockAlertView.h"
#include "VNMainRunLoopDriver.h"
#include "VNTextAlertView.h"
#include "VNVolumeLevelIndicator.h"

#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <map>
#include <memory>

void VNInterfaceHooks::install(const KRModel& model)
{
    VNMainRunLoopDriver::install();
    UserInterfaceHooks& hooks = UserInterfaceHooks::installed();
    // The core's work in progress, each with its overlay under the number the core knows it by.
    struct Shown {
        // QPointer entries become null when an overlay is destroyed elsewhere, so every hook tests
        // them before use.
        std::map<int, QPointer<ModalProgressView>> overlays;
        // The highest number ever shown. A number at or below it that has no live overlay is taken
        // as already hidden.
        int last = 0;
    };
    auto shown = std::make_shared<Shown>();
    hooks.progressShown = [shown](int number, const std::string& message) {
        // operator[] inserts an empty entry for an unknown number. The branch below either fills
        // that entry or erases it again, so stray updates leave no entries behind.
        QPointer<ModalProgressView>& progress = shown->overlays[number];
        if (!progress) {
            if (number <= shown->last) { // already hidden: a late word of how far it got
                shown->overlays.erase(number);
                return;
            }
            // With 5 the last shown, a late message for 4 after 4 was hidden is dropped, while 6
            // opens a new overlay.
            shown->last = number;
            progress = ModalProgressView::progressView();
            progress->presentInRootViewController();
        }
        progress->textLabel()->setText(QString::fromStdString(message));
    };
    // Unknown numbers are ignored, and the entry is removed even when its overlay is already gone.
    hooks.progressHidden = [shown](int number) {
        const auto found = shown->overlays.find(number);
        if (found == shown->overlays.end())
            return;
        if (found->second)
            found->second->dismiss();
        shown->overlays.erase(found);
    };
    // Only an overlay still in the map and alive receives the fraction and cancel callbacks;
    // otherwise they are discarded.
    hooks.progressTracked = [shown](int number, std::function<double()> fraction, std::function<void()> cancel) {
        const auto found = shown->overlays.find(number);
        if (found != shown->overlays.end() && found->second)
            found->second->trackProgress(std::move(fraction), std::move(cancel));
    };
    // Status text is dropped when the root controller is not a KRMainViewController.
    hooks.statusShown = [](const std::string& message) {
        if (auto* root = qobject_cast<KRMainViewController*>(VNViewController::rootViewController()))
            root->showStatus(QString::fromStdString(message));
    };
    hooks.errorShown = [](const Error& error) { VNBlockAlertView::showError(error); };
    hooks.messageShown = [](const std::string& title, const std::string& message, const std::string& button) {
        auto* alert = new VNBlockAlertView(QString::fromStdString(title), QString::fromStdString(message), nullptr,
            QString::fromStdString(button), {});
        alert->show(nullptr);
    };
    hooks.alertRequested = [](const std::string& title, const std::string& message, const std::string& cancel,
                               const std::vector<std::string>& others, UserInterfaceHooks::ButtonAnswer answer) {
        QStringList buttons;
        for (const std::string& other : others)
            buttons << QString::fromStdString(other);
        auto* alert = new VNBlockAlertView(QString::fromStdString(title), QString::fromStdString(message), nullptr,
            QString::fromStdString(cancel), buttons);
        // The answer is moved into the alert's callback, which passes the pressed index on
        // unchanged.
        alert->show([answer = std::move(answer)](int index) { answer(index); });
    };
    hooks.textRequested = [](const std::string& title, const std::string& message, const std::string& cancel,
                              const std::string& confirm, UserInterfaceHooks::TextAnswer answer) {
        auto* alert = new VNTextAlertView(QString::fromStdString(title), QString::fromStdString(message), nullptr,
            QString::fromStdString(cancel), { QString::fromStdString(confirm) });
        // Index 0 counts as declining; any other index passes the field's text on as confirmed.
        alert->show(
            [answer = std::move(answer)](int index, const QString& text) { answer(index != 0, text.toStdString()); });
        // The field exists once the alert is presented; it takes whole numbers.
        if (QLineEdit* field = alert->textField())
            field->setValidator(new QIntValidator(field));
    };
    // Meters poll only while the model plays; read on every frame of an updating meter.
    VNVolumeLevelIndicator::setModelStateProvider([&model] {
        // The provider captures the model by reference, so uninstall must clear it before the
        // model is destroyed.
        return VNVolumeLevelIndicator::ModelState { model.currentSession() != nullptr, model.isSessionSavingState(),
            model.playing() };
    });
}

void VNInterfaceHooks::uninstall()
{
    // Assigning a default-constructed value clears every hook, releasing the lambdas and with them
    // the shared Shown state.
    UserInterfaceHooks::installed() = UserInterfaceHooks();
    VNVolumeLevelIndicator::setModelStateProvider({});
    VNMainRunLoopDriver::uninstall();
}
