#include "AppTestSupport.h"
#include "AudioSession.h"
#include "DLMIDIConfigurationViewController.h"
#include "KRBuiltInComponents.h"
#include "KRCommands.h"
#include "KRMainViewController.h"
#include "KRMainWindow.h"
#include "KRModel.h"
#include "KRNewSessionViewController.h"
#include "KROpenGLView.h"
#include "KRScreenRegistry.h"
#include "KRSessionController.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRTransport.h"
#include "ModalProgressView.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"
#include "VNAccessibility.h"
#include "VNDelayAudioUnit.h"
#include "VNInputOutputAudioUnit.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

class KRMainViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::startScreens();
        model = std::make_unique<KRModel>(Sandbox::resource("KRModel.plist"));
        model->setTransport(std::make_unique<KRTransport>(*model));
        manager = std::make_unique<KRSessionManager>(*model);
        root = std::make_unique<KRMainViewController>(*model, registry);
        root->view()->resize(1200, 760);
    }
    void TearDown() override
    {
        if (model->playing())
            model->stop();
        AppTest::pumpUntil([&] { return !model->isSavingTakes(); });
        model->stopLiveMonitoring();
        root.reset();
        manager.reset();
        model.reset();
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        MainRunLoop::main().resetForTesting();
    }
    void openSession()
    {
        auto session = manager->createSessionWithSampleRate(44100, 16);
        ASSERT_TRUE(session);
        model->setCurrentSession(session);
        manager->addDefaultTrack();
    }
    // A session in the timeline, the window the active one, as a user finds it.
    void showTimelineInActiveWindow()
    {
        openSession();
        model->notificationCenter().post(KRNewSessionCreatedNotification, nullptr);
        QWidget* window = root->view();
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window);
        root->updateFromModel();
    }
    template <class T> T* child(const char* name) const
    {
        T* found = root->view()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    KRScreenRegistry registry;
    std::unique_ptr<KRModel> model;
    std::unique_ptr<KRSessionManager> manager;
    std::unique_ptr<KRMainViewController> root;
};

} // namespace

// No button does nothing: a screen nobody registered leaves its button disabled with
// a tooltip that says so; registered, the button opens it from where it sits.
TEST_F(KRMainViewControllerTest, ScreenButtonsFollowTheRegistry)
{
    openSession();
    const char* buttons[] = { "settingButton", "documentButton", "btnNew", "communityButton", "reverbPanelButton",
        "delayPanelButton", "toggleEditorButton" };
    for (const char* name : buttons) {
        SCOPED_TRACE(name);
        QToolButton* button = child<QToolButton>(name);
        EXPECT_FALSE(button->isEnabled());
        EXPECT_TRUE(button->toolTip().contains("Not available")) << button->toolTip().toStdString();
    }

    std::vector<KRScreenContext> opened;
    registry.setPresenter(KRScreenName::SessionMenu, [&](const KRScreenContext& c) { opened.push_back(c); });
    registry.setPresenter(KRScreenName::EffectPanel, [&](const KRScreenContext& c) { opened.push_back(c); });
    root->view()->show();
    root->updateFromModel();
    QToolButton* session = child<QToolButton>("documentButton");
    ASSERT_TRUE(session->isEnabled());
    session->click();
    child<QToolButton>("delayPanelButton")->click();
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(session, opened[0].anchor);
    EXPECT_EQ("vornak_delay", opened[1].name);
    EXPECT_FALSE(child<QToolButton>("settingButton")->isEnabled());
}

// Play, record and stop enable each other as the transport moves; the screens that
// change the session's shape stay shut while it plays; the remote toggle plays and stops.
TEST_F(KRMainViewControllerTest, TransportCommandsFollowTheModel)
{
    KRCommands& c = *root->commands();
    root->view();
    EXPECT_FALSE(c.play()->isEnabled()); // no session yet
    openSession();
    registry.setPresenter(KRScreenName::SessionMenu, [](const KRScreenContext&) {});
    root->updateFromModel();
    EXPECT_TRUE(c.play()->isEnabled());
    EXPECT_FALSE(c.stop()->isEnabled());
    EXPECT_TRUE(c.sessionMenu()->isEnabled());

    root->remoteControlReceived(KRMainViewController::RemoteEvent::TogglePlayPause);
    ASSERT_TRUE(model->playing());
    EXPECT_FALSE(c.play()->isEnabled());
    EXPECT_TRUE(c.play()->isChecked());
    EXPECT_TRUE(c.stop()->isEnabled());
    EXPECT_FALSE(c.sessionMenu()->isEnabled());
    EXPECT_FALSE(c.metronome()->isEnabled());

    root->remoteControlReceived(KRMainViewController::RemoteEvent::TogglePlayPause);
    EXPECT_FALSE(model->playing());
    EXPECT_TRUE(c.play()->isEnabled());
    EXPECT_TRUE(c.sessionMenu()->isEnabled());

    auto* rate = child<VNRotatingButton>("rateKnob");
    auto* pitch = child<VNRotatingButton>("centsKnob");
    c.record()->trigger();
    EXPECT_TRUE(model->recording());
    EXPECT_TRUE(c.record()->isChecked());
    EXPECT_FALSE(c.record()->isEnabled());
    // Takes are recorded at the session's own speed and pitch: the dials say so.
    EXPECT_TRUE(rate->toolTip().contains("recorded at the session's own speed"));
    EXPECT_TRUE(pitch->toolTip().contains("recorded at the session's own speed"));
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Pause);
    EXPECT_FALSE(model->recording());
    EXPECT_FALSE(rate->toolTip().contains("recorded"));
    EXPECT_TRUE(AppTest::pumpUntil([&] { return !model->isSavingTakes(); }));
}

// A transport button that cannot be pressed now says why, in the window and on the pads
// alike: walked through no session, stopped, playing and recording, each button's tooltip
// while disabled is a reason of its own, not what the button does.
TEST_F(KRMainViewControllerTest, EveryTransportButtonSaysWhyItIsDisabled)
{
    root->view();
    DLMIDIConfigurationViewController pads("drums", *model);
    pads.view();
    struct Seen {
        QString place, name;
        QStringList enabled, disabled;
    };
    std::map<QToolButton*, Seen> buttons;
    for (const char* name :
        { "toStartButton", "backButton", "playButton", "recordButton", "stopButton", "forwardButton" })
        buttons[child<QToolButton>(name)] = { "window", name, {}, {} };
    for (const char* name : { "playButton", "recordButton", "stopButton" })
        if (auto* button = pads.view()->findChild<QToolButton*>(name))
            buttons[button] = { "pads", name, {}, {} };
    ASSERT_EQ(buttons.size(), 9u);
    const auto look = [&] {
        MainRunLoop::main().runPending(); // the model's state notice reaches the pads
        root->updateFromModel();
        for (auto& [button, seen] : buttons)
            (button->isEnabled() ? seen.enabled : seen.disabled) << button->toolTip();
    };
    look(); // no session
    openSession();
    look();
    root->remoteControlReceived(KRMainViewController::RemoteEvent::TogglePlayPause);
    ASSERT_TRUE(model->playing());
    look();
    root->remoteControlReceived(KRMainViewController::RemoteEvent::TogglePlayPause);
    root->commands()->record()->trigger();
    ASSERT_TRUE(model->recording());
    look();
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Pause);
    EXPECT_TRUE(AppTest::pumpUntil([&] { return !model->isSavingTakes(); }));

    for (const auto& [button, seen] : buttons) {
        SCOPED_TRACE((seen.place + " " + seen.name).toStdString());
        ASSERT_FALSE(seen.enabled.isEmpty()) << "never enabled";
        for (const QString& reason : seen.disabled) {
            EXPECT_FALSE(reason.isEmpty());
            EXPECT_FALSE(seen.enabled.contains(reason))
                << "disabled, it only says what it does: " << reason.toStdString();
        }
    }
    for (QToolButton* stop : { child<QToolButton>("stopButton"), pads.view()->findChild<QToolButton*>("stopButton") })
        EXPECT_TRUE(buttons[stop].disabled.contains("Nothing is playing or recording"))
            << buttons[stop].place.toStdString();
}

// The desktop's Pause leaves the playhead where it is and a later Play goes on from there;
// its Stop, playing or paused, leaves the playhead at the start, where Play begins (the
// Stop button goes back to where playback started); stopped, it moves nothing.
TEST_F(KRMainViewControllerTest, PauseKeepsThePositionAndTheDesktopsStopGoesToTheStart)
{
    openSession();
    root->view();
    model->setCurrentPosition(1.0);
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Play);
    ASSERT_TRUE(model->playing());
    model->graphPositionDidAdvance(3.0);
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Pause);
    EXPECT_FALSE(model->playing());
    EXPECT_TRUE(root->isPaused());
    EXPECT_DOUBLE_EQ(3.0, model->currentPosition());
    EXPECT_EQ("0:00:03:000", child<QLabel>("timeLabel")->text().toStdString());

    root->remoteControlReceived(KRMainViewController::RemoteEvent::Play);
    ASSERT_TRUE(model->playing());
    EXPECT_FALSE(root->isPaused());
    model->graphPositionDidAdvance(5.0);
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Stop);
    EXPECT_FALSE(model->playing());
    EXPECT_FALSE(root->isPaused());
    EXPECT_DOUBLE_EQ(0.0, model->currentPosition());
    EXPECT_EQ("0:00:00:000", child<QLabel>("timeLabel")->text().toStdString());
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Play);
    ASSERT_TRUE(model->playing());
    model->graphPositionDidAdvance(2.0);
    root->stop();
    EXPECT_DOUBLE_EQ(0.0, model->currentPosition()) << "played from the start";

    // Paused: Stop ends the pause at the start.
    model->setCurrentPosition(1.0);
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Play);
    model->graphPositionDidAdvance(4.0);
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Pause);
    ASSERT_TRUE(root->isPaused());
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Stop);
    EXPECT_FALSE(root->isPaused());
    EXPECT_DOUBLE_EQ(0.0, model->currentPosition());

    // Stopped already: the playhead stays where the user put it.
    model->setCurrentPosition(2.5);
    root->remoteControlReceived(KRMainViewController::RemoteEvent::Stop);
    EXPECT_DOUBLE_EQ(2.5, model->currentPosition());
}

TEST_F(KRMainViewControllerTest, BarKeysMoveThePlayheadAndTheDisplayFollows)
{
    openSession();
    root->view();
    KRCommands& c = *root->commands();
    model->setCurrentPosition(2.5);
    c.barBack()->trigger();
    EXPECT_DOUBLE_EQ(2.0, model->currentPosition());
    c.barForward()->trigger();
    EXPECT_DOUBLE_EQ(4.0, model->currentPosition());
    EXPECT_EQ("3", child<QLabel>("measureLabel")->text().toStdString());
    EXPECT_EQ("0:00:04:000", child<QLabel>("timeLabel")->text().toStdString());
    EXPECT_EQ("176400", child<QLabel>("frameLabel")->text().toStdString());
    c.toStart()->trigger();
    EXPECT_DOUBLE_EQ(0.0, model->currentPosition());
    EXPECT_EQ("1", child<QLabel>("beatLabel")->text().toStdString());
}

// Knobs and the fader are found by name and set through their accessible value, as
// screen readers and the AT-SPI tests do; every control has a name.
TEST_F(KRMainViewControllerTest, KnobsAndFaderAreReachableByTheirAccessibleValue)
{
    openSession();
    root->view()->show();
    auto setValue = [](QWidget* widget, double value) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(accessible && accessible->valueInterface());
        accessible->valueInterface()->setCurrentValue(value);
    };
    auto* rate = child<VNRotatingButton>("rateKnob");
    EXPECT_EQ(QAccessible::Dial, QAccessible::queryAccessibleInterface(rate)->role());
    setValue(rate, -1.0);
    EXPECT_FLOAT_EQ(0.25f, model->playbackRate());
    setValue(rate, 0.04);
    EXPECT_FLOAT_EQ(1.0f, model->playbackRate());
    EXPECT_FLOAT_EQ(0.0f, rate->pan());
    setValue(child<VNRotatingButton>("centsKnob"), 0.5);
    EXPECT_FLOAT_EQ(1200.0f, model->playbackCents());
    auto* fader = child<VNSlidingButton>("masterVolumeSlider");
    EXPECT_EQ(QAccessible::Slider, QAccessible::queryAccessibleInterface(fader)->role());
    setValue(fader, 0.5);
    EXPECT_FLOAT_EQ(0.5f, model->masterVolume());
    auto* meter = child<VNVolumeLevelIndicator>("leftVolumeIndicator");
    EXPECT_EQ(0.0f, root->currentValueForVolumeLevelIndicator(meter));

    for (QWidget* widget : root->view()->findChildren<QWidget*>()) {
        if (!qobject_cast<QToolButton*>(widget) && !qobject_cast<VNControl*>(widget)
            && !qobject_cast<VNVolumeLevelIndicator*>(widget))
            continue;
        SCOPED_TRACE(widget->metaObject()->className());
        EXPECT_FALSE(widget->objectName().isEmpty());
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).isEmpty())
            << widget->objectName().toStdString();
    }
}

// A button reached with Tab is pressed by Return or Enter; Space stays play and stop
// wherever the keyboard is, also on a button Qt handed the keyboard to when the progress
// view of a take's saving went away.
TEST_F(KRMainViewControllerTest, AFocusedButtonIsPressedByReturnAndSpacePlaysWhereverTheKeyboardIs)
{
    openSession();
    int settings = 0;
    registry.setPresenter(KRScreenName::SessionSettings, [&](const KRScreenContext&) { ++settings; });
    QWidget* window = root->view();
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    root->updateFromModel();
    auto* button = child<QToolButton>("settingButton");
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    for (Qt::Key key : { Qt::Key_Return, Qt::Key_Enter }) {
        const int before = settings;
        QTest::keyClick(button, key);
        EXPECT_TRUE(AppTest::pumpUntil([&] { return settings == before + 1; })) << key;
    }
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_TRUE(model->playing());
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_FALSE(model->playing());
    EXPECT_EQ(settings, 2);

    // While the transport's key is disabled a focused button still takes no Space.
    model->setCurrentSession(nullptr);
    root->updateFromModel();
    auto* panel = child<QToolButton>("reverbPanelButton");
    int panels = 0;
    registry.setPresenter(KRScreenName::EffectPanel, [&](const KRScreenContext&) { ++panels; });
    root->updateFromModel();
    panel->setFocus(Qt::TabFocusReason);
    QTest::keyClick(panel, Qt::Key_Space);
    EXPECT_EQ(panels, 0);
    QTest::keyClick(panel, Qt::Key_Return);
    EXPECT_TRUE(AppTest::pumpUntil([&] { return panels == 1; }));

    // In a window of its own over the main window (the floating pads) Space presses a
    // focused button as in a dialog, and plays and stops elsewhere there.
    openSession();
    root->updateFromModel();
    QWidget tool(window, Qt::Tool);
    auto* close = new QToolButton(&tool);
    close->setFocusPolicy(Qt::StrongFocus);
    int closes = 0;
    QObject::connect(close, &QToolButton::clicked, [&] { ++closes; });
    auto* pads = new QWidget(&tool);
    pads->setFocusPolicy(Qt::StrongFocus);
    tool.show();
    QApplication::setActiveWindow(&tool);
    close->setFocus(Qt::TabFocusReason);
    QTest::keyClick(close, Qt::Key_Space);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(model->playing());
    pads->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pads, Qt::Key_Space);
    EXPECT_TRUE(model->playing());
    QTest::keyClick(pads, Qt::Key_Space);
    EXPECT_FALSE(model->playing());
}

// A button that playing shuts hands the keyboard to the window's keyboard target, the
// timeline, never on to the next control (Record, a dial); one that stays open keeps it.
TEST_F(KRMainViewControllerTest, PlayingHandsTheKeyboardOfAShutButtonToTheTimeline)
{
    for (const char* name : { KRScreenName::SessionSettings, KRScreenName::SessionMenu, KRScreenName::AddMenu,
             KRScreenName::Community, KRScreenName::Metronome, KRScreenName::EffectPanel })
        registry.setPresenter(name, [](const KRScreenContext&) {});
    showTimelineInActiveWindow();
    QWidget* timeline = root->keyboardTarget();
    ASSERT_TRUE(qobject_cast<KROpenGLView*>(timeline));
    for (const char* name : { "playButton", "settingButton", "documentButton", "btnNew", "communityButton",
             "metronomeButton", "recordButton", "delayPanelButton" }) {
        SCOPED_TRACE(name);
        QToolButton* button = child<QToolButton>(name);
        ASSERT_TRUE(button->isEnabled());
        button->setFocus(Qt::TabFocusReason);
        root->play();
        EXPECT_EQ(QApplication::focusWidget(), button->isEnabled() ? button : timeline);
        root->stop();
    }
}

// A progress view gives the keyboard back to where it was when it goes, never on to the
// next button as if the user had tabbed there; when it was nowhere, to the window's keyboard
// target, the timeline.
TEST_F(KRMainViewControllerTest, TheKeyboardComesBackFromTheProgressViewWhereItWas)
{
    showTimelineInActiveWindow();
    for (QWidget* before :
        { static_cast<QWidget*>(child<VNRotatingButton>("rateKnob")), static_cast<QWidget*>(nullptr) }) {
        SCOPED_TRACE(before ? "from a knob" : "from nothing");
        if (before)
            before->setFocus(Qt::MouseFocusReason);
        else if (QApplication::focusWidget())
            QApplication::focusWidget()->clearFocus();
        ModalProgressView* progress = ModalProgressView::progressView();
        progress->presentInRootViewController();
        ASSERT_TRUE(progress->hasFocus());
        progress->dismiss();
        EXPECT_EQ(QApplication::focusWidget(), before ? before : root->keyboardTarget());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The first window fits the screen it opens on at any scale: a 1280 x 800 screen, a 1920 x
// 1080 one at scale 2 (960 x 540 logical), a 1280 x 800 one at scale 2 (640 x 400), each
// less a panel, and a large one, where the window keeps its usual size. The root screen
// shows whole where its least size fits, and scrolls in the window where it does not.
TEST_F(KRMainViewControllerTest, TheFirstWindowFitsTheScreenAtAnyScale)
{
    openSession();
    model->notificationCenter().post(KRNewSessionCreatedNotification, nullptr);
    const QSize least = root->view()->minimumSizeHint();
    KRMainWindow window(root.get());
    for (const QSize available : { QSize(1280, 770), QSize(960, 510), QSize(640, 370), QSize(2560, 1400) }) {
        SCOPED_TRACE(std::to_string(available.width()) + "x" + std::to_string(available.height()));
        const QSize size = KRMainWindow::initialSize(available);
        EXPECT_LE(size.width(), available.width());
        EXPECT_LE(size.height(), available.height());
        window.resize(size);
        window.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(window.size(), size) << "the window's least size is larger than the screen";
        const bool whole = least.width() <= size.width() && least.height() <= size.height();
        EXPECT_EQ(whole, available.width() >= 960)
            << "the root screen's least size is " << least.width() << "x" << least.height();
        if (whole) {
            EXPECT_EQ(root->view()->size(), window.centralWidget()->size()) << "the root screen fills the window";
        }
    }
    EXPECT_EQ(KRMainWindow::initialSize(QSize(2560, 1400)), QSize(1200, 760));
    // The fixture's controller keeps its view past the window.
    if (auto* scroller = qobject_cast<QScrollArea*>(window.centralWidget()))
        scroller->takeWidget();
}

// A new session starts from the delay's own settings, not from what the last one left,
// however it is made; the reverb keeps its own. A session opened again keeps the delay it
// was saved with, also once announced as the launch announces the session it reopens.
TEST_F(KRMainViewControllerTest, ANewSessionStartsWithTheDelaysOwnSettingsAnOpenedOneWithItsOwn)
{
    KRRegisterBuiltInComponents(model->unitRegistry());
    const uint32_t feedback = VNDelayAudioUnit::kFeedbackParameter;
    const auto delayFeedback = [&] { return model->effectParameterValue("vornak_delay", feedback).value_or(-1.0f); };
    const float fresh = delayFeedback();
    ASSERT_GE(fresh, 0.0f);
    EXPECT_EQ(model->defaultEffectParameterValue("vornak_delay", feedback), fresh);
    ASSERT_TRUE(model->setEffectParameterValue("vornak_reverb", 0, 0.3f));

    openSession();
    ASSERT_TRUE(model->setEffectParameterValue("vornak_delay", feedback, 0.6f));
    const std::shared_ptr<KRSoundSession> saved = model->currentSession();
    ASSERT_TRUE(manager->flushSession(*saved));
    model->setCurrentSession(nullptr);

    const std::pair<const char*, std::function<void()>> newSessions[] = {
        { "the launch's",
            [&] {
                openSession();
                model->notificationCenter().post(KRNewSessionCreatedNotification, nullptr);
            } },
        { "Close's", [&] { KRSessionController::makeFreshSession(*model); } },
        { "the new-session form's",
            [&] {
                KRNewSessionViewController::Settings settings;
                settings.name = "Song";
                ASSERT_TRUE(KRNewSessionViewController::makeSession(*model, settings, nullptr));
            } },
    };
    for (const auto& [what, make] : newSessions) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(model->setEffectParameterValue("vornak_delay", feedback, 0.9f));
        ASSERT_NE(delayFeedback(), fresh);
        make();
        ASSERT_TRUE(model->currentSession());
        EXPECT_FLOAT_EQ(delayFeedback(), fresh);
        EXPECT_NEAR(model->effectParameterValue("vornak_reverb", 0).value_or(-1.0f), 0.3f, 1e-4);
        model->setCurrentSession(nullptr);
    }

    ASSERT_TRUE(model->setEffectParameterValue("vornak_delay", feedback, 0.9f));
    const std::shared_ptr<KRSoundSession> opened = manager->openSessionAtURL(saved->url());
    ASSERT_TRUE(opened);
    model->setCurrentSession(opened);
    model->notificationCenter().post(KRNewSessionCreatedNotification, nullptr);
    EXPECT_NEAR(delayFeedback(), 0.6f, 1e-4);
    EXPECT_FALSE(model->effectParameterValue("no-such-effect", 0));
}

// Ctrl+Q quits from every window of the application: the main one, a form or an alert modal
// to it (which hold the window's own shortcuts back), under a progress overlay. Work under way
// is never cut off: what can be stopped is stopped, as its Cancel does, and the window closes
// once every overlay is gone.
TEST_F(KRMainViewControllerTest, CtrlQQuitsFromEveryWindowOnceTheWorkUnderWayHasEnded)
{
    openSession();
    KRMainWindow window(root.get());
    const auto shown = [&] {
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
    };
    QDialog form(&window);
    form.setWindowModality(Qt::WindowModal);
    auto* field = new QLineEdit(&form);
    field->setAccessibleName("Name");
    const std::pair<const char*, std::function<QWidget*()>> places[] = {
        { "the main window", [&] { return child<VNRotatingButton>("rateKnob"); } },
        { "a form modal to it",
            [&]() -> QWidget* {
                form.show();
                field->setFocus();
                return field;
            } },
    };
    for (const auto& [name, where] : places) {
        SCOPED_TRACE(name);
        shown();
        QWidget* target = where();
        QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_TRUE(AppTest::pumpUntil([&] { return !window.isVisible(); }));
        EXPECT_TRUE(field->text().isEmpty());
        form.hide();
    }

    shown();
    int cancels = 0;
    ModalProgressView* exporting = ModalProgressView::progressView();
    exporting->presentInRootViewController();
    exporting->trackProgress([] { return 0.3; }, [&] { ++cancels; });
    QPointer<ModalProgressView> saving = ModalProgressView::progressView();
    saving->presentInRootViewController();
    QTest::keyClick(saving.data(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(AppTest::pumpUntil([&] { return window.isQuitPending(); }));
    EXPECT_EQ(cancels, 1);
    AppTest::pumpUntil([] { return false; }, 0.3);
    EXPECT_TRUE(window.isVisible()) << "closed before the work ended";
    exporting->dismiss(); // the render has stopped
    AppTest::pumpUntil([] { return false; }, 0.3);
    EXPECT_TRUE(window.isVisible()) << "closed before the take was saved";
    EXPECT_EQ(cancels, 1);
    saving->dismiss();
    EXPECT_TRUE(AppTest::pumpUntil([&] { return !window.isVisible(); }));
    EXPECT_FALSE(window.isQuitPending());
    window.takeCentralWidget(); // the root screen's view stays the root controller's
}

// Files dragged onto the window from a file manager reach whoever opens files, local files
// only and in their order; a drag that carries none is refused.
TEST_F(KRMainViewControllerTest, FilesDroppedOnTheWindowAreHandedOn)
{
    KRMainWindow window(root.get());
    QStringList opened;
    window.setDropHandler([&](const QStringList& paths) { opened << paths; });
    auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &event);
        return event.isAccepted();
    };
    EXPECT_FALSE(drop({ QUrl("https://example.com/song.mp3") }));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(drop({ QUrl::fromLocalFile("/music/a b.wav"), QUrl("https://example.com/x.wav"),
        QUrl::fromLocalFile("/music/Loop.vnloop") }));
    EXPECT_EQ(opened, (QStringList { "/music/a b.wav", "/music/Loop.vnloop" }));
    window.takeCentralWidget(); // the root screen's view stays the root controller's
}

// The window names the session and marks changes its folder does not hold: an edit marks
// it, a save clears the mark; a save's word in the status line goes with the message.
TEST_F(KRMainViewControllerTest, TheWindowTitleNamesTheSessionAndMarksUnsavedChanges)
{
    KRMainWindow window(root.get());
    EXPECT_EQ(window.windowTitle(), "Tessaro2");
    openSession();
    const auto session = model->currentSession();
    ASSERT_TRUE(manager->flushSession(*session));
    root->refreshDocumentState();
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("[*]Untitled \u2014 Tessaro2"));
    EXPECT_FALSE(window.isWindowModified());

    session->tracks().front()->setVolume(0.25f);
    root->refreshDocumentState();
    EXPECT_TRUE(window.isWindowModified());
    session->setTitle("Demo");
    ASSERT_TRUE(manager->flushSession(*session));
    root->refreshDocumentState();
    EXPECT_FALSE(window.isWindowModified());
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("[*]Demo \u2014 Tessaro2"));

    // The status goes before the message it stays above; the device's line may follow both.
    root->setMessage("Welcome back");
    root->showStatus("Saved \"Demo\"", 0.05);
    EXPECT_TRUE(root->message().startsWith("Saved \"Demo\"\nWelcome back"));
    EXPECT_TRUE(AppTest::pumpUntil([&] { return root->message().startsWith("Welcome back"); }));
    window.takeCentralWidget();
}

// The Mixer button's name follows what it does now: a screen reader hears "Timeline" while
// the mixer shows, as the button reads.
TEST_F(KRMainViewControllerTest, TheMixerToggleIsNamedForWhatItShowsNext)
{
    openSession();
    registry.setControllerFactory(KRScreenName::Mixer, [](KRModel&) { return new VNViewController; });
    root->updateFromModel();
    QToolButton* toggle = child<QToolButton>("toggleEditorButton");
    const auto spoken = [toggle] { return QAccessible::queryAccessibleInterface(toggle)->text(QAccessible::Name); };
    ASSERT_TRUE(toggle->isEnabled());
    EXPECT_EQ(spoken(), "Mixer");
    toggle->click();
    ASSERT_TRUE(root->showsMixer());
    EXPECT_EQ(toggle->text(), "Timeline");
    EXPECT_EQ(spoken(), "Timeline");
    toggle->click();
    EXPECT_FALSE(root->showsMixer());
    EXPECT_EQ(spoken(), "Mixer");
}

// The null device asked for by name is known before it opens: its line is there with the
// window, not laid out a moment after the timeline.
TEST_F(KRMainViewControllerTest, TheNullDeviceAskedForIsToldBeforeItOpens)
{
    VNInputOutputAudioUnit::sharedInstance()->closeDevice();
    AudioDeviceOptions options = AudioSession::shared().deviceOptions();
    options.backend = AudioBackend::Null;
    AudioSession::shared().setDeviceOptions(options);
    root = std::make_unique<KRMainViewController>(*model, registry);
    root->view();
    EXPECT_TRUE(AppTest::pumpUntil([&] { return root->message().contains("records silence"); }));
    EXPECT_FALSE(VNInputOutputAudioUnit::sharedInstance()->isDeviceOpen());
}

// Without a sound card the line at the bottom says what a take will hold: silence, or the
// test tone the null device was asked to record.
TEST_F(KRMainViewControllerTest, TheNullDeviceSaysWhatItRecords)
{
    struct Case {
        NullDeviceInput input;
        const char* says;
    };
    for (const Case& k : { Case { NullDeviceInput::Silence, "records silence" },
             Case { NullDeviceInput::TestTone, "records a 440 Hz test tone" } }) {
        SCOPED_TRACE(k.says);
        AudioDeviceOptions options = AudioSession::shared().deviceOptions();
        options.nullInput = k.input;
        AudioSession::shared().setDeviceOptions(options);
        root = std::make_unique<KRMainViewController>(*model, registry);
        root->view();
        openSession();
        EXPECT_TRUE(AppTest::pumpUntil([&] { return !root->message().isEmpty(); }));
        EXPECT_TRUE(root->message().contains(QString::fromLatin1(k.says))) << root->message().toStdString();
        model->stopLiveMonitoring();
    }
}

// JACK asked for by name (--audio=jack) with no server to be had: the stand-in plays, and the
// line at the bottom names the device asked for, why it did not open and what plays instead,
// rather than the words for a machine without a sound card.
TEST_F(KRMainViewControllerTest, ADeviceAskedForThatDidNotOpenIsNamedWithWhatPlaysInstead)
{
    TestSupport::ScopedEnvironment environment;
    environment.set("JACK_DEFAULT_SERVER", "tessaro2-no-such-server");
    VNInputOutputAudioUnit::sharedInstance()->closeDevice();
    AudioDeviceOptions options = AudioSession::shared().deviceOptions();
    options.backend = AudioBackend::Jack;
    options.standInWhenRefused = true; // as the application asks
    AudioSession::shared().setDeviceOptions(options);
    root = std::make_unique<KRMainViewController>(*model, registry);
    root->view();
    openSession();
    EXPECT_TRUE(AppTest::pumpUntil([&] { return root->message().contains("could not be opened"); }))
        << root->message().toStdString();
    EXPECT_EQ(root->message().split('\n').last(),
        "The sound device asked for, JACK, could not be opened (no JACK server is running): Tessaro2 plays into "
        "silence and records silence instead.");
    EXPECT_EQ(VNInputOutputAudioUnit::sharedInstance()->device().backend(), AudioBackend::Null);
    model->stopLiveMonitoring();
    VNInputOutputAudioUnit::sharedInstance()->closeDevice();
}
