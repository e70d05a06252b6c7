/*
 * Tests the idle inhibitor against a private dbus-daemon on which a fake answers the screen
 * saver's and logind's Inhibit calls. The fixture starts the daemon and opens two connections: one
 * for the fake and one for the inhibitor. It checks descriptor passing because logind grants
 * arrive as pipe ends. The fake records each call, its arguments and the cookies given back, and
 * can hold replies so that a grant lands after the inhibitor changed its mind. Each test pumps the
 * event loop until a condition on the inhibitor or the fake holds.
 */
#include "AppTestSupport.h"
#include "AudioSession.h"
#include "KRIdleInhibitor.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRTransport.h"
#include "Sandbox.h"
#include "VNInputOutputAudioUnit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// A bus of the test's own: a dbus-daemon started for it and ended by its process id.
class PrivateBus {
public:
    PrivateBus()
    {
        // The reads below take the first printed line as the bus address and the second as the
        // daemon's process id.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        char line[512];
        if (out && std::fgets(line, sizeof line, out))
            m_address = QString::fromLatin1(line).trimmed();
        if (out && std::fgets(line, sizeof line, out))
            m_pid = std::atoi(line);
        // If popen or a read failed, the fields keep their defaults and running() reports false,
        // so SetUp stops the test.
        if (out)
            ::pclose(out);
    }
    ~PrivateBus()
    {
        // Qt keeps named connections until they are disconnected by name, so a later connectToBus
        // with the same name would return the old one.
        for (const QString& name : m_connections)
            QDBusConnection::disconnectFromBus(name);
        // atoi yields 0 for an unreadable line, and kill with 0 would signal the whole process
        // group; the check rules that out.
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
    }
    bool running() const { return m_pid > 0 && !m_address.isEmpty(); }
    QDBusConnection connect(const QString& name)
    {
        m_connections << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QString m_address;
    pid_t m_pid = -1;
    QStringList m_connections;
};

// The desktop's two inhibitor services as the test sees them: the screen saver hands
// out cookies and takes them back; logind hands out the write end of a pipe whose read
// end tells when the last copy was closed. While `holdReplies` is set, the answers wait.
// Qt may deliver the calls on its bus thread: every field is read under the lock.
class FakeInhibitors : public QDBusVirtualObject {
public:
    explicit FakeInhibitors(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }
    ~FakeInhibitors() override
    {
        for (int fd : m_readEnds)
            ::close(fd);
    }
    bool serve(bool screenSaver, bool logind)
    {
        bool ok = true;
        if (screenSaver)
            ok = ok && m_bus.registerService(KRIdleInhibitor::kScreenSaverService)
                && m_bus.registerVirtualObject(KRIdleInhibitor::kScreenSaverPath, this);
        if (logind)
            ok = ok && m_bus.registerService(KRIdleInhibitor::kLogindService)
                && m_bus.registerVirtualObject(KRIdleInhibitor::kLogindPath, this);
        return ok;
    }

    QString introspect(const QString&) const override { return {}; }
    // UnInhibit is answered at once. Inhibit is queued for a delayed reply. Any other member
    // returns false and is left to Qt.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        std::lock_guard lock(m_mutex);
        m_calls << message.interface() + "." + message.member();
        if (message.member() == "UnInhibit") {
            m_returned << message.arguments().value(0).toUInt();
            m_bus.send(message.createReply());
            return true;
        }
        if (message.member() != "Inhibit")
            return false;
        m_arguments << message.arguments();
        // Stops Qt from sending an automatic empty reply, so answerLocked can send the real one
        // later.
        message.setDelayedReply(true);
        m_waiting << message;
        if (!m_holdReplies)
            answerLocked();
        return true;
    }
    void holdReplies(bool hold)
    {
        std::lock_guard lock(m_mutex);
        m_holdReplies = hold;
    }
    void answer()
    {
        std::lock_guard lock(m_mutex);
        answerLocked();
    }
    // Every idle inhibitor handed out has had its last copy closed.
    bool idleReleased() const
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_readEnds) {
            char byte;
            // read returns 0 only at end of file, that is, once every write end is closed. With
            // O_NONBLOCK, an open write end gives -1 instead of blocking, so the check fails.
            if (::read(fd, &byte, 1) != 0)
                return false;
        }
        // With no pipe handed out, nothing counts as released.
        return !m_readEnds.isEmpty();
    }
    QStringList calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    QList<QVariantList> arguments() const
    {
        std::lock_guard lock(m_mutex);
        return m_arguments;
    }
    QList<uint32_t> returned() const
    {
        std::lock_guard lock(m_mutex);
        return m_returned;
    }
    uint32_t lastCookie() const
    {
        std::lock_guard lock(m_mutex);
        return m_cookie;
    }

private:
    void answerLocked()
    {
        // The queue is emptied before replying, so a second answer() cannot answer the same
        // message twice.
        for (const QDBusMessage& message : std::exchange(m_waiting, {})) {
            // Screen-saver calls get a fresh cookie, incremented before use, so lastCookie is
            // always the newest one sent. All other queued calls get a pipe's write end.
            if (message.interface() == KRIdleInhibitor::kScreenSaverService) {
                m_bus.send(message.createReply(QVariant::fromValue(++m_cookie)));
                continue;
            }
            int ends[2];
            // O_CLOEXEC keeps the write end out of child processes, where a stray copy would stop
            // the read end from ever reaching end of file.
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
                ADD_FAILURE() << "no pipe";
                continue;
            }
            m_readEnds << ends[0];
            // QDBusUnixFileDescriptor duplicates the descriptor, so the original is closed right
            // after. The client's received copy is then the only open write end.
            m_bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
            ::close(ends[1]);
        }
    }

    mutable std::mutex m_mutex;
    QDBusConnection m_bus;
    QStringList m_calls;
    QList<QVariantList> m_arguments;
    QList<uint32_t> m_returned;
    QList<QDBusMessage> m_waiting;
    QList<int> m_readEnds;
    uint32_t m_cookie = 40;
    bool m_holdReplies = false;
};

class KRIdleInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::ensureApplication();
        MainRunLoop::main().resetForTesting();
        ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
        service = bus.connect("idle-test-service");
        client = bus.connect("idle-test-client");
        ASSERT_TRUE(service.isConnected() && client.isConnected());
        // Logind grants are file descriptors; without descriptor passing, the idle-sleep half
        // could never be granted.
        ASSERT_TRUE(client.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
    }
    void TearDown() override { MainRunLoop::main().resetForTesting(); }

    bool pump(const std::function<bool()>& done) { return AppTest::pumpUntil(done, 20); }

    PrivateBus bus;
    // QDBusConnection needs a name to construct, so these start empty and SetUp replaces them.
    QDBusConnection service { QString() };
    QDBusConnection client { QString() };
};

} // namespace

// Playing holds off both the screen saver and idle sleep, named as this application;
// stopping gives back the very cookie and closes the inhibitor logind handed out.
TEST_F(KRIdleInhibitorTest, PlayingHoldsBothAndStoppingGivesBothBack)
{
    FakeInhibitors fake(service);
    // Both services are registered on the service connection, with the fake serving both object
    // paths.
    ASSERT_TRUE(fake.serve(true, true));
    VNInputOutputAudioUnit::registerUnitClasses();
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    // The Null backend with free-running pacing lets play and stop run without audio hardware.
    AudioSession::shared().setDeviceOptions(options);
    KRModel model(Sandbox::resource("KRModel.plist"));
    model.setTransport(std::make_unique<KRTransport>(model));
    KRSessionManager manager(model);
    model.setCurrentSession(manager.createSessionWithSampleRate(44100, 16));

    KRIdleInhibitor inhibitor(client, client);
    const uint64_t token = inhibitor.followModel(model);
    EXPECT_FALSE(inhibitor.isActive());

    model.play();
    ASSERT_TRUE(pump([&] { return inhibitor.holdsScreenSaver() && inhibitor.holdsIdleSleep(); }))
        << qPrintable(fake.calls().join(", "));
    // One Inhibit per service. The screen saver's takes application name and reason. Logind's
    // takes what, who, why and mode.
    ASSERT_EQ(fake.arguments().size(), 2);
    for (const QVariantList& arguments : fake.arguments()) {
        if (arguments.size() == 2) {
            EXPECT_EQ(arguments[0].toString(), "Tessaro2");
        } else {
            ASSERT_EQ(arguments.size(), 4);
            EXPECT_EQ(arguments[0].toString(), "idle");
            EXPECT_EQ(arguments[1].toString(), "Tessaro2");
            EXPECT_EQ(arguments[3].toString(), "block");
        }
    }
    // The client still holds its write end, so the read end has not reached end of file.
    EXPECT_FALSE(fake.idleReleased());

    model.stop();
    ASSERT_TRUE(pump([&] { return fake.returned().size() == 1 && fake.idleReleased(); }));
    EXPECT_EQ(fake.returned()[0], fake.lastCookie());
    EXPECT_FALSE(inhibitor.holdsScreenSaver() || inhibitor.holdsIdleSleep());

    // Undoes the observer and the device options so later tests start from defaults.
    model.removeObserverForKey(token);
    model.stopLiveMonitoring();
    AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
}

// A grant that arrives after the transport stopped is given back at once; a service
// the desktop does not run costs nothing; destroying the inhibitor gives back what it holds.
TEST_F(KRIdleInhibitorTest, LateGrantsAndMissingServicesLeaveNothingHeld)
{
    FakeInhibitors fake(service);
    ASSERT_TRUE(fake.serve(true, true));
    // Held replies keep both Inhibit calls pending while the inhibitor is switched off.
    fake.holdReplies(true);
    {
        KRIdleInhibitor inhibitor(client, client);
        inhibitor.setActive(true);
        // Two calls, one per service, are now waiting for answers.
        ASSERT_TRUE(pump([&] { return fake.calls().size() == 2; }));
        inhibitor.setActive(false);
        // Both grants now arrive after deactivation. The inhibitor must return the cookie and
        // close the descriptor without being asked again.
        fake.answer();
        ASSERT_TRUE(pump([&] { return fake.returned().size() == 1 && fake.idleReleased(); }));
        EXPECT_FALSE(inhibitor.holdsScreenSaver() || inhibitor.holdsIdleSleep());

        // From here, replies go out as soon as each call arrives.
        fake.holdReplies(false);
        inhibitor.setActive(true);
        ASSERT_TRUE(pump([&] { return inhibitor.holdsScreenSaver() && inhibitor.holdsIdleSleep(); }));
    }
    // Two returned cookies means the late one plus the one given back when the inhibitor was
    // destroyed; idleReleased checks both pipes.
    EXPECT_TRUE(pump([&] { return fake.returned().size() == 2 && fake.idleReleased(); }))
        << "the inhibitor gave back what it held when it went away";

    // Only the screen saver on this bus: playing and stopping leave no idle inhibitor behind.
    QDBusConnection other = bus.connect("idle-test-other");
    // Calls to the logind name now find no owner on the bus.
    ASSERT_TRUE(service.unregisterService(KRIdleInhibitor::kLogindService));
    KRIdleInhibitor partial(other, other);
    partial.setActive(true);
    ASSERT_TRUE(pump([&] { return partial.holdsScreenSaver(); }));
    EXPECT_FALSE(partial.holdsIdleSleep());
    partial.setActive(false);
    // The third UnInhibit is the partial inhibitor's screen-saver cookie. No new pipe was made, so
    // nothing else is left open.
    EXPECT_TRUE(pump([&] { return fake.returned().size() == 3; }));
}
