#include "SessionsTestSupport.h"

#include "KRPlugin.h"
#include "KRSessionController.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRUndo.h"
#include "ModalProgressView.h"
#include "VNAnimation.h"
#include "VNAudioUnit.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>

namespace fs = std::filesystem;

namespace {

QApplication* g_app = nullptr;

class StandInUnit : public VNAudioUnit { };

class StandInPlugin : public KRPlugin {
public:
    StandInPlugin(std::string name, KRPluginType type) : m_name(std::move(name)), m_type(type) { }
    std::shared_ptr<VNAudioUnit> newInstance() override { return std::make_shared<StandInUnit>(); }
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary&) override { return newInstance(); }
    Value::Dictionary parametersOfInstance(VNAudioUnit*) override { return {}; }
    bool setParameters(const Value::Dictionary&, VNAudioUnit*) override { return true; }
    bool setParameters(const Value::Dictionary&, VNAudioUnit*, float) override { return true; }
    std::string name() const override { return m_name; }
    std::string titleKey() const override { return m_name; }
    KRPluginType type() const override { return m_type; }

private:
    std::string m_name;
    KRPluginType m_type;
};

std::vector<QPointer<VNAlertView>> g_shown;

} // namespace

void SessionsTest::SetUpTestSuite()
{
    if (!g_app) {
        static int argc = 1;
        static char name[] = "testSessions";
        static char* argv[] = {name, nullptr};
        g_app = new QApplication(argc, argv);
        KRModel& model = KRModel::sharedModel();
        model.registerPlugin(std::make_shared<StandInPlugin>("vornak_delay", KRPluginTypeEffect));
        model.registerPlugin(std::make_shared<StandInPlugin>("vornak_reverb", KRPluginTypeEffect));
        model.registerPlugin(std::make_shared<StandInPlugin>("dlmidi", KRPluginTypeInstrument));
        model.addEffectWithPlugin(model.pluginForName("vornak_delay"), "vornak_delay");
        model.addEffectWithPlugin(model.pluginForName("vornak_reverb"), "vornak_reverb");
    }
}

void SessionsTest::SetUp()
{
    VNAnimation::setTimeScale(0);
    loop.resetForTesting();
    alerts.clear();
    VNAlertView::setPresenter([this](VNAlertView* alert) { alerts.push_back(alert); });
}

void SessionsTest::TearDown()
{
    if (ModalProgressView* progress = ModalProgressView::currentInstance())
        progress->dismiss();
    for (VNAlertView* alert : alerts)
        if (QPointer<VNAlertView> guard(alert); guard && guard->isVisibleAlert())
            guard->dismissWithClickedButtonIndex(0, false);
    VNAlertView::setPresenter({});
    model().stop();
    model().setCurrentSession(nullptr);
    model().setIsFirstSession(false);
    KRUndo::sharedModel().undoManager()->removeAllActions();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.resetForTesting();
    VNAnimation::setTimeScale(1);
}

bool SessionsTest::waitFor(const std::function<bool()>& done, double seconds)
{
    return loop.runUntil(
        [&] {
            QCoreApplication::processEvents();
            return done();
        },
        seconds);
}

VNAlertView* SessionsTest::shownAlert() const
{
    for (auto it = alerts.rbegin(); it != alerts.rend(); ++it)
        if ((*it)->isVisibleAlert())
            return *it;
    return nullptr;
}

void SessionsTest::answer(VNAlertView* alert, int button, const QString& text)
{
    ASSERT_NE(alert, nullptr);
    if (alert->alertViewStyle() == VNAlertView::PlainTextInput)
        alert->textFieldAtIndex(0)->setText(text);
    alert->dismissWithClickedButtonIndex(button, false);
}

std::shared_ptr<KRSoundSession> SessionsTest::savedSession(const std::string& title)
{
    KRSessionManager& manager = KRSessionManager::sharedManager();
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

std::shared_ptr<KRSoundSession> SessionsTest::untitledSession()
{
    std::shared_ptr<KRSoundSession> session = KRSessionManager::sharedManager().createSessionWithSampleRate(44100, 16);
    model().setCurrentSession(session);
    return session;
}
