/*
 * Checks that, wherever the keyboard can be in the main window and in each screen opened from it,
 * no key sequence triggers two commands. The fixture builds the full main view controller with a
 * fresh session and one track, and captures alerts instead of showing them. For each focus
 * position, sharedKeysAt collects the shortcuts of every action and button that would answer
 * there, using a copy of Qt's context rules in `answers`. closeScreens dismisses popovers,
 * presented controllers and alerts until nothing is open, so that each screen is checked by
 * itself.
 */
#include "AppTestSupport.h"
#include "AudioSession.h"
#include "KRBuiltInComponents.h"
#include "KRMainViewController.h"
#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRTransport.h"
#include "VNAccessibility.h"
#include "VNAlertView.h"
#include "VNAnimation.h"
#include "VNControl.h"
#include "VNInputOutputAudioUnit.h"
#include "VNPopoverController.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// Whether a shortcut of `owner` in `context` answers while `focus` has the keyboard, by Qt's
// rule for widgets (a shortcut's widget must be shown and enabled).
bool answers(Qt::ShortcutContext context, const QWidget* owner, const QWidget* focus)
{
    // A hidden or disabled owner never answers, whatever the context, so actions on closed screens
    // drop out.
    if (!owner->isVisible() || !owner->isEnabled())
        return false;
    switch (context) {
    case Qt::ApplicationShortcut:
        return true;
    case Qt::WindowShortcut:
        return owner->window() == focus->window();
    case Qt::WidgetShortcut:
        return owner == focus;
    case Qt::WidgetWithChildrenShortcut:
        // Walks from the focus widget up its parents and stops at the window boundary, so a
        // shortcut on a widget in another window never counts as an ancestor.
        for (const QWidget* w = focus; w; w = w->isWindow() ? nullptr : w->parentWidget())
            if (w == owner)
                return true;
        return false;
    }
    return false;
}

// Every key bound to more than one command while `focus` has the keyboard, with the
// commands' names. Disabled commands count: they answer as soon as they are enabled.
std::vector<std::string> sharedKeysAt(const QWidget* focus)
{
    // Keyed first by the key's text and then by the command object, so the same command reached
    // twice counts once. Only distinct commands make a key shared.
    std::map<QString, std::map<const QObject*, QString>> bound;
    const auto bind = [&](const QKeySequence& key, const QObject* command, const QString& text) {
        // The object name is preferred as the label because it stays stable across translations;
        // the visible text is used only when the name is empty.
        bound[key.toString()][command] = command->objectName().isEmpty() ? text : command->objectName();
    };
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> widgets = top->findChildren<QWidget*>();
        widgets.prepend(top);
        for (QWidget* w : widgets) {
            // The action's own enabled state is not checked, only its owner widget's, which is how
            // disabled commands are counted.
            for (QAction* action : w->actions())
                if (answers(action->shortcutContext(), w, focus))
                    for (const QKeySequence& key : action->shortcuts())
                        bind(key, action, action->text());
            // A button's shortcut is treated as window-wide, the context Qt uses when a button
            // registers its mnemonic or shortcut.
            if (auto* button = qobject_cast<QAbstractButton*>(w);
                button && !button->shortcut().isEmpty() && answers(Qt::WindowShortcut, button, focus))
                bind(button->shortcut(), button, button->text());
        }
    }
    std::vector<std::string> shared;
    for (const auto& [key, commands] : bound) {
        // Keys held by a single command are fine and are skipped.
        if (commands.size() < 2)
            continue;
        QStringList names;
        for (const auto& [command, name] : commands)
            names << name;
        shared.push_back(key.toStdString() + ": " + names.join(", ").toStdString());
    }
    return shared;
}

class ScreenKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::startScreens();
        // A time scale of 0 makes animations finish at once, so screens open and close without
        // waiting.
        VNAnimation::setTimeScale(0);
        VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.push_back(alert); });
        KRModel& model = KRModel::sharedModel();
        // The model is shared across tests, so a transport is created only if an earlier test has
        // not already set one.
        if (!model.transport())
            model.setTransport(std::make_unique<KRTransport>(model));
        KRRegisterBuiltInComponents(model.unitRegistry());
        registerAllScreens(KRScreenRegistry::shared(), model);
        root = std::make_unique<KRMainViewController>(model, KRScreenRegistry::shared());
        VNViewController::setRootViewController(root.get());
        root->view()->resize(1280, 800);
        root->view()->show();
        // The window must be shown and active, otherwise `answers` would find every owner hidden
        // and report nothing.
        QApplication::setActiveWindow(root->view());
        KRSessionManager& manager = KRSessionManager::sharedManager();
        model.setCurrentSession(manager.createSessionWithSampleRate(44100, 16));
        manager.addDefaultTrack();
        // The new-session notification makes the root build its child view, which is awaited next
        // so the timeline exists before any check.
        model.notificationCenter().post(KRNewSessionCreatedNotification, nullptr);
        AppTest::pumpUntil([&] { return root->currentChildView() != nullptr; });
    }
    void TearDown() override
    {
        // Screens are closed first, while the root and its views still exist to dismiss them from.
        closeScreens();
        KRModel& model = KRModel::sharedModel();
        model.stop();
        model.stopLiveMonitoring();
        model.setCurrentSession(nullptr);
        // The global root pointer is cleared before the controller is destroyed, so nothing is
        // left pointing at it.
        VNViewController::setRootViewController(nullptr);
        root.reset();
        // Widgets scheduled with deleteLater are destroyed now, before the presenter and audio
        // options are reset for the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        VNAlertView::setPresenter({});
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        MainRunLoop::main().resetForTesting();
        VNAnimation::setTimeScale(1);
    }

    // Every place the keyboard can be in the windows shown now, the window itself included.
    static std::vector<QWidget*> keyboardPlaces()
    {
        std::vector<QWidget*> places;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // Hidden windows are skipped, because nothing in them can hold the keyboard.
            if (!top->isVisible())
                continue;
            places.push_back(top);
            // A widget counts as a keyboard place only if Tab can reach it, as well as being
            // visible and enabled.
            for (QWidget* w : top->findChildren<QWidget*>())
                if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
                    places.push_back(w);
        }
        return places;
    }

    void expectNoSharedKeys(const std::string& screen)
    {
        // Every shared key at every place is its own failure, labelled with the screen and the
        // widget's class and name so it can be found.
        for (const QWidget* place : keyboardPlaces())
            for (const std::string& shared : sharedKeysAt(place))
                ADD_FAILURE() << screen << ", keyboard on " << place->metaObject()->className() << " \""
                              << place->objectName().toStdString() << "\": " << shared;
    }

    void closeScreens()
    {
        // Closing one layer can reveal another (a popover over a presented screen, or an alert
        // raised on dismissal), so up to 10 rounds run before giving up.
        for (int round = 0; round < 10; ++round) {
            bool open = false;
            for (QWidget* w : root->view()->findChildren<QWidget*>())
                if (qobject_cast<VNPopoverController*>(VNViewController::controllerOfView(w)) && w->isVisible()) {
                    open = true;
                    QTest::keyClick(
                        QApplication::focusWidget() ? QApplication::focusWidget() : root->view(), Qt::Key_Escape);
                    break;
                }
            if (root->presentedViewController()) {
                open = true;
                root->dismissViewController(false);
            }
            for (VNAlertView* alert : alerts)
                if (QPointer<VNAlertView> guard(alert); guard && guard->isVisibleAlert()) {
                    open = true;
                    guard->reject();
                }
            // Rejected alerts are forgotten; any new alert that appears after this is recorded by
            // the presenter for the next round.
            alerts.clear();
            // Deferred deletions and queued events are processed so the visibility checks in the
            // next round see the result of this round's dismissals.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            if (!open)
                return;
        }
        ADD_FAILURE() << "a screen would not close";
    }

    std::unique_ptr<KRMainViewController> root;
    std::vector<VNAlertView*> alerts;
};

} // namespace

// Wherever the keyboard is, in the root window and in every screen opened from it, no two
// commands answer one key: Qt fires neither of two, or the window's own, and the user's key
// does something else than the screen says.
TEST_F(ScreenKeysTest, NoTwoCommandsShareAKeyInAnyScreen)
{
    expectNoSharedKeys("timeline");
    KRModel& model = KRModel::sharedModel();
    // The first track serves as the bus for the input-selection screen.
    const auto track = model.currentSession()->tracks().front();
    struct Screen {
        const char* name;
        const char* anchor; // the root's button it opens from
        std::shared_ptr<KRSoundBus> bus;
        std::string context;
    };
    const Screen screens[] = {
        { KRScreenName::SessionSettings, "settingButton", nullptr, {} },
        { KRScreenName::SessionMenu, "documentButton", nullptr, {} },
        { KRScreenName::AddMenu, "btnNew", nullptr, {} },
        { KRScreenName::EffectPanel, "reverbPanelButton", nullptr, "vornak_reverb" },
        { KRScreenName::EffectPanel, "delayPanelButton", nullptr, "vornak_delay" },
        { KRScreenName::InputSelection, "settingButton", track, {} },
        { KRScreenName::NewSession, nullptr, nullptr, {} },
        { KRScreenName::Export, nullptr, nullptr, {} },
        { KRScreenName::Share, nullptr, nullptr, {} },
        { KRScreenName::Community, nullptr, nullptr, {} },
    };
    for (const Screen& screen : screens) {
        // The trace includes the context name, because the effect panel appears twice and only the
        // name tells its rows apart.
        SCOPED_TRACE(screen.name + (screen.context.empty() ? std::string() : " " + screen.context));
        KRScreenContext context;
        // A missing anchor name yields no anchor, for screens that are presented without opening
        // from a button.
        context.anchor = screen.anchor ? root->view()->findChild<QWidget*>(screen.anchor) : nullptr;
        context.bus = screen.bus;
        context.name = screen.context;
        ASSERT_TRUE(KRScreenRegistry::shared().present(screen.name, context));
        // One event pass lets the presented screen lay out and show before its keys are gathered.
        QCoreApplication::processEvents();
        expectNoSharedKeys(screen.name);
        closeScreens();
    }

    // Switching away from the wave view must bring up the mixer, whose strips carry their own
    // controls.
    root->toggleWaveView();
    ASSERT_TRUE(root->showsMixer());
    expectNoSharedKeys("mixer");
    // A strip's routing: its own "add a send" beside the window's new session.
    VNControl* output = nullptr;
    // Of the visible output buttons whose accessible name ends in "TRACK 1", the last one found is
    // used.
    for (auto* control : root->view()->findChildren<VNControl*>("outputButton"))
        if (control->isVisible() && control->accessibleName().endsWith("TRACK 1"))
            output = control;
    ASSERT_TRUE(output);
    // Firing the control's touch-up-inside actions opens the strip's routing popover, which is
    // confirmed by its visible add-send button.
    output->sendActions(VNControl::TouchUpInside);
    QCoreApplication::processEvents();
    auto* add = root->view()->findChild<QWidget*>("addSendButton");
    ASSERT_TRUE(add && add->isVisible());
    expectNoSharedKeys("routing");
}
