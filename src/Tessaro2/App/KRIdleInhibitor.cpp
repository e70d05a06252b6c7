/*
 * Holds off the desktop screen saver and the system's idle sleep while active, by two asynchronous
 * D-Bus inhibit calls: one on the session bus answered with a cookie, one on the system bus
 * (logind) answered with a file descriptor. setActive() starts or gives back both; followModel()
 * drives setActive() from the model's playing state. A pending flag per kind keeps at most one
 * request in flight, and an answer arriving after deactivation is released at once. Each kind's
 * failure is logged only the first time it happens.
 */
#include "KRIdleInhibitor.h"

#include "KRModel.h"
#include "Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Sent as the who and why of both inhibit calls.
const QString kApplication = QStringLiteral("Tessaro2");
const QString kReason = QStringLiteral("Playing or recording");

} // namespace

KRIdleInhibitor::KRIdleInhibitor(QObject* parent)
    : KRIdleInhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus(), parent)
{
}

KRIdleInhibitor::KRIdleInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus, QObject* parent)
    : QObject(parent)
    , m_session(std::move(sessionBus))
    , m_system(std::move(systemBus))
{
}

KRIdleInhibitor::~KRIdleInhibitor()
{
    m_active = false;
    // Gives back only what was already granted: a held cookie or an open descriptor.
    releaseScreenSaver();
    releaseIdleSleep();
}

void KRIdleInhibitor::setActive(bool active)
{
    // Repeated calls with an unchanged state send nothing, so this can run on every model
    // notification.
    if (active == m_active)
        return;
    m_active = active;
    if (active) {
        requestScreenSaver();
        requestIdleSleep();
    } else {
        // A request still on its way is given back when its answer comes.
        releaseScreenSaver();
        releaseIdleSleep();
    }
}

uint64_t KRIdleInhibitor::followModel(KRModel& model)
{
    QPointer<KRIdleInhibitor> self(this);
    setActive(model.playing());
    // Acting only on the call after the change (prior false) reads the new playing state; the
    // QPointer skips the call once the inhibitor is gone while the model still holds the observer.
    // The returned token is the observer's, for the caller to remove.
    return model.addObserverForKey(KRModelPlayingKey, [self, &model](std::string_view, bool prior) {
        if (!prior && self)
            self->setActive(model.playing());
    });
}

void KRIdleInhibitor::requestScreenSaver()
{
    if (m_cookie || m_screenSaverPending)
        return;
    m_screenSaverPending = true;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kScreenSaverService),
        QString::fromLatin1(kScreenSaverPath), QString::fromLatin1(kScreenSaverService), QStringLiteral("Inhibit"));
    call << kApplication << kReason;
    auto* watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        m_screenSaverPending = false;
        // The cookie that UnInhibit later needs to end this hold.
        QDBusPendingReply<uint32_t> reply = *finished;
        if (reply.isError()) {
            // For example, no screen-saver service on the bus: logged once, not on every play.
            if (!m_screenSaverMissingLogged) {
                m_screenSaverMissingLogged = true;
                logLine("The screen saver cannot be held off: %s", qPrintable(reply.error().message()));
            }
            return;
        }
        m_cookie = reply.value();
        // Deactivated while the request was on its way: the granted cookie goes back at once.
        if (!m_active)
            releaseScreenSaver();
    });
}

void KRIdleInhibitor::releaseScreenSaver()
{
    if (!m_cookie)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kScreenSaverService),
        QString::fromLatin1(kScreenSaverPath), QString::fromLatin1(kScreenSaverService), QStringLiteral("UnInhibit"));
    call << *m_cookie;
    // Cleared before the call is sent, which does not wait for an answer.
    m_cookie.reset();
    m_session.send(call);
}

void KRIdleInhibitor::requestIdleSleep()
{
    if (m_idleFd >= 0 || m_idlePending)
        return;
    m_idlePending = true;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kLogindService),
        QString::fromLatin1(kLogindPath), QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // "block" keeps idle sleep from happening for as long as the descriptor stays open.
    call << QStringLiteral("idle") << kApplication << kReason << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        m_idlePending = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        // A reply without a usable descriptor is treated as a refusal.
        if (reply.isError() || !reply.value().isValid()) {
            if (!m_idleMissingLogged) {
                m_idleMissingLogged = true;
                logLine("The system's idle sleep cannot be held off: %s",
                    reply.isError() ? qPrintable(reply.error().message()) : "no inhibitor was handed out");
            }
            return;
        }
        // The reply closes its own descriptor; the inhibitor lasts while this copy is open.
        m_idleFd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        // If the duplicate could not be made, m_idleFd is -1 and nothing is held or later
        // released.
        if (!m_active)
            releaseIdleSleep();
    });
}

void KRIdleInhibitor::releaseIdleSleep()
{
    if (m_idleFd < 0)
        return;
    ::close(m_idleFd);
    // -1 marks no hold, which lets the next requestIdleSleep() ask again.
    m_idleFd = -1;
}
