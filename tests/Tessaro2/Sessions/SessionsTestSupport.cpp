/*
 * Implements the sessions fixture: one QApplication shared by every test, a fresh model per test
 * with fake effect and instrument plug-ins, and alert presentation redirected into a list. It also
 * provides helpers to wait on the main loop, find and answer alerts, and make saved or untitled
 * sessions. SetUp zeroes animation time and installs the alert recorder, and TearDown reverses
 * this, closing progress views and alerts before the model stops and drops its session.
 * SessionChangeWatch records undo registration at each current-session change and captures stderr
 * until log is read or the watch ends.
 */
#include "SessionsTestSupport.h"

#include "../../Model/SessionFixtures.h"

#include "KRModelNotifications.h"
#include "KRSessionController.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "ModalProgressView.h"
#include "Sandbox.h"
#include "VNAnimation.h"
#include "VNInputOutputAudioUnit.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>

namespace fs = std::filesystem;

namespace {

// Created once and never deleted, so later suites in the same process reuse it, since Qt allows
// only one.
QApplication* g_app = nullptr;

} // namespace

void SessionsTest::SetUpTestSuite()
{
    if (!g_app) {
        // argc and argv are static because QApplication keeps references to them for its whole
        // life.
        static int argc = 1;
        static char name[] = "testSessions";
        static char* argv[] = { name, nullptr };
        g_app = new QApplication(argc, argv);
        // The units the shipped property list names.
        VNInputOutputAudioUnit::registerUnitClasses();
    }
}

std::unique_ptr<KRModel> SessionsTest::makeModel()
{
    auto model = std::make_unique<KRModel>(Sandbox::resource("KRModel.plist"));
    // Fake plug-ins under the names sessions may refer to; the two effects are then added to the
    // model by those names.
    model->registerPlugin(std::make_shared<SessionFixtures::FakePlugin>("vornak_delay", KRPluginTypeEffect));
    model->registerPlugin(std::make_shared<SessionFixtures::FakePlugin>("vornak_reverb", KRPluginTypeEffect));
    model->registerPlugin(std::make_shared<SessionFixtures::FakePlugin>("dlmidi", KRPluginTypeInstrument));
    model->addEffectWithPlugin(model->pluginForName("vornak_delay"), "vornak_delay");
    model->addEffectWithPlugin(model->pluginForName("vornak_reverb"), "vornak_reverb");
    return model;
}

void SessionsTest::SetUp()
{
    // A time scale of 0 makes animations finish at once, so pushes, pops and alerts settle without
    // waiting.
    VNAnimation::setTimeScale(0);
    loop.resetForTesting();
    alerts.clear();
    // Alerts go into the list instead of onto the screen, and shownAlert reads the list from the
    // newest end.
    VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.push_back(alert); });
}

void SessionsTest::TearDown()
{
    // Dismisses any progress view left open until none remains.
    while (ModalProgressView* progress = ModalProgressView::currentInstance())
        progress->dismiss();
    for (VNAlertView* alert : alerts)
        if (QPointer<VNAlertView> guard(alert); guard && guard->isVisibleAlert())
            guard->dismissWithClickedButtonIndex(0, false);
    VNAlertView::setPresenter({});
    model().stop();
    // Forgets the session's folder in the user defaults the next test reads.
    model().setCurrentSession(nullptr);
    // Delivers pending deleteLater calls now, before the loop is reset and the test ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.resetForTesting();
    VNAnimation::setTimeScale(1);
}

bool SessionsTest::waitFor(const std::function<bool()>& done, double seconds)
{
    return loop.runUntil(
        [&] {
            // Qt's events are processed on every pass of the main loop before done is checked.
            QCoreApplication::processEvents();
            return done();
        },
        seconds);
}

VNAlertView* SessionsTest::shownAlert() const
{
    // Scans from the newest recorded alert and returns the first one still visible, so older
    // dismissed alerts are skipped.
    for (auto it = alerts.rbegin(); it != alerts.rend(); ++it)
        if ((*it)->isVisibleAlert())
            return *it;
    return nullptr;
}

void SessionsTest::answer(VNAlertView* alert, int button, const QString& text)
{
    ASSERT_NE(alert, nullptr);
    // Only an alert with a plain-text input gets the text, before it is dismissed as if that
    // button were clicked.
    if (alert->alertViewStyle() == VNAlertView::PlainTextInput)
        alert->textFieldAtIndex(0)->setText(text);
    alert->dismissWithClickedButtonIndex(button, false);
}

std::shared_ptr<KRSoundSession> SessionsTest::savedSession(const std::string& title)
{
    KRSessionManager& manager = model().sessionManager();
    // The session is made untitled first, then retitled and given the recommended folder for its
    // title. The new folder is created and the untitled one removed before flushing writes
    // Session.json into it.
    std::shared_ptr<KRSoundSession> session = manager.createSessionWithSampleRate(44100, 16);
    EXPECT_TRUE(session);
    const fs::path untitled = session->url();
    session->setTitle(title);
    session->setUrl(manager.recommendedURLForTitle(title));
    fs::create_directories(session->url());
    fs::remove_all(untitled);
    EXPECT_TRUE(manager.flushSession(*session));
    model().setCurrentSession(session);
    return session;
}

SessionChangeWatch::SessionChangeWatch(KRModel& model)
    : m_model(model)
{
    m_token = model.notificationCenter().addObserver(
        KRModelCurrentSessionDidChangeNotification, nullptr, [this](const Notification&) {
            // Read when the notification arrives, so the value is the registration state during
            // the change.
            registrationOn.push_back(m_model.undo().undoManager()->isUndoRegistrationEnabled());
        });
    // Stderr is captured from here until log or the destructor ends it, and gtest allows one
    // capture at a time.
    testing::internal::CaptureStderr();
}

SessionChangeWatch::~SessionChangeWatch()
{
    m_model.notificationCenter().removeObserver(m_token);
    // Ends a capture that log never ended, so the next watch can start its own.
    if (m_capturing)
        testing::internal::GetCapturedStderr();
}

std::string SessionChangeWatch::log()
{
    // Marks the capture as ended so the destructor does not end it a second time.
    m_capturing = false;
    return testing::internal::GetCapturedStderr();
}

std::shared_ptr<KRSoundSession> SessionsTest::untitledSession()
{
    // Kept untitled, in the folder the manager gave it, and made current.
    std::shared_ptr<KRSoundSession> session = model().sessionManager().createSessionWithSampleRate(44100, 16);
    model().setCurrentSession(session);
    return session;
}
