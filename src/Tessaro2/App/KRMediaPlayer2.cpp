/*
 * Publishes the application on the desktop's session bus as an MPRIS media player, so the
 * desktop's player controls can read its transport state and send it Play, Pause, Stop, Raise and
 * Quit. Two adaptors, children of KRMediaPlayer2, export the root and Player interfaces at one
 * object path. Their transport state and commands go through the owner's hooks, and each hook is
 * checked before use, so any of them may be left unset. refresh() compares the status and metadata
 * with what it last told and sends PropertiesChanged with only what differs, and only after
 * registerOnSessionBus() has succeeded; the destructor undoes a registration.
 */
#include "KRMediaPlayer2.h"

#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackSegment.h"
#include "Localization.h"
#include "Log.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Converts seconds to whole microseconds, rounded to the nearest; NaN, infinity, zero and negative
// values give 0. For example, 2.5 gives 2500000.
qlonglong microseconds(double seconds)
{
    return std::isfinite(seconds) && seconds > 0 ? qlonglong(std::llround(seconds * 1e6)) : 0;
}

} // namespace

// org.mpris.MediaPlayer2: the application itself.
class KRMediaPlayer2Root : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit KRMediaPlayer2Root(KRMediaPlayer2* owner)
        : QDBusAbstractAdaptor(owner)
        , m_owner(owner)
    {
    }
    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return QString::fromUtf8(kProductName); }
    QString desktopEntry() const { return QStringLiteral("tessaro2"); }
    // Both lists are empty, so no URI scheme or file type is offered; OpenUri does nothing either.
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public slots:
    void Raise()
    {
        if (m_owner->hooks().raise)
            m_owner->hooks().raise();
    }
    void Quit()
    {
        if (m_owner->hooks().quit)
            m_owner->hooks().quit();
    }

private:
    KRMediaPlayer2* m_owner;
};

// org.mpris.MediaPlayer2.Player: the transport.
class KRMediaPlayer2Player : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ yes)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit KRMediaPlayer2Player(KRMediaPlayer2* owner)
        : QDBusAbstractAdaptor(owner)
        , m_owner(owner)
    {
    }
    QString playbackStatus() const { return m_owner->playbackStatus(); }
    // Rate, MinimumRate and MaximumRate all read this, so the desktop sees a fixed rate of 1 with
    // no range to change it.
    double rate() const { return 1.0; }
    QVariantMap metadata() const { return m_owner->metadata(); }
    qlonglong position() const { return m_owner->position(); }
    bool yes() const { return true; }
    bool no() const { return false; }

public slots:
    void Play() { send(KRMainViewController::RemoteEvent::Play); }
    void Pause() { send(KRMainViewController::RemoteEvent::Pause); }
    // Pauses while playing, else plays (from where a pause left the playhead).
    void PlayPause()
    {
        // A missing playing hook counts as not playing, so PlayPause then sends Play.
        const bool playing = m_owner->hooks().playing && m_owner->hooks().playing();
        send(playing ? KRMainViewController::RemoteEvent::Pause : KRMainViewController::RemoteEvent::Play);
    }
    void Stop() { send(KRMainViewController::RemoteEvent::Stop); }
    void Next() { }
    void Previous() { }
    // The position is not the desktop's to move (CanSeek is false).
    void Seek(qlonglong) { }
    void SetPosition(const QDBusObjectPath&, qlonglong) { }
    void OpenUri(const QString&) { }

private:
    // The event is dropped when no remoteControl hook is set.
    void send(KRMainViewController::RemoteEvent event)
    {
        if (m_owner->hooks().remoteControl)
            m_owner->hooks().remoteControl(event);
    }
    KRMediaPlayer2* m_owner;
};

KRMediaPlayer2::KRMediaPlayer2(Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
{
    // The adaptors are children of this object, so they are deleted with it. registerObject with
    // ExportAdaptors publishes them.
    new KRMediaPlayer2Root(this);
    new KRMediaPlayer2Player(this);
}

KRMediaPlayer2::~KRMediaPlayer2()
{
    // Only a successful registration is undone here; a failed one has already withdrawn its
    // object.
    if (!m_registered)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(QString::fromLatin1(kObjectPath));
    bus.unregisterService(m_serviceName);
}

bool KRMediaPlayer2::registerOnSessionBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logLine("No session bus: the desktop's player controls cannot reach Tessaro2");
        return false;
    }
    // Fails without claiming any name if the object cannot be registered at this path.
    if (!bus.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportAdaptors))
        return false;
    m_serviceName = QStringLiteral("org.mpris.MediaPlayer2.tessaro2");
    // When the plain name is held by another process, the process id is appended and that name is
    // tried, e.g. ".instance4321". If that fails too, the object is withdrawn so no half
    // registration remains.
    if (!bus.registerService(m_serviceName)) {
        m_serviceName += QStringLiteral(".instance%1").arg(getpid());
        if (!bus.registerService(m_serviceName)) {
            bus.unregisterObject(QString::fromLatin1(kObjectPath));
            logLine("The player controls name is taken on the session bus");
            return false;
        }
    }
    m_registered = true;
    return true;
}

// A null session gives an empty item, which metadata() reports as NoTrack. The length is the
// largest segment end over all tracks, and metadata() reads it as seconds; with no segments it
// keeps Item's default.
KRMediaPlayer2::Item KRMediaPlayer2::itemForSession(const KRSoundSession* session)
{
    if (!session)
        return {};
    Item item;
    item.id = QString::fromStdString(session->uuid());
    const std::string title = session->title().value_or(std::string());
    item.title
        = title.empty() ? QCoreApplication::translate("KRMediaPlayer2", "Untitled") : QString::fromStdString(title);
    for (const auto& track : session->tracks())
        for (const auto& segment : track->segments())
            item.length = std::max(item.length, segment->range().end());
    return item;
}

// Playing takes precedence over paused; when neither hook answers true, the status is Stopped.
QString KRMediaPlayer2::playbackStatus() const
{
    if (m_hooks.playing && m_hooks.playing())
        return QStringLiteral("Playing");
    return m_hooks.paused && m_hooks.paused() ? QStringLiteral("Paused") : QStringLiteral("Stopped");
}

QVariantMap KRMediaPlayer2::metadata() const
{
    const Item item = m_hooks.item ? m_hooks.item() : Item {};
    // Without an id, the metadata holds only the NoTrack id, with no title or length.
    if (item.id.isEmpty())
        return { { QStringLiteral("mpris:trackid"),
            QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(kNoTrack))) } };
    // An object path holds letters, digits and underscores only.
    QString id = item.id;
    // Each character other than an ASCII letter or digit becomes an underscore. For example, an id
    // "ab-12" gives the path /org/tessaro2/Session/Sab_12.
    for (QChar& c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128))
            c = QLatin1Char('_');
    return { { QStringLiteral("mpris:trackid"),
                 QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/tessaro2/Session/S") + id)) },
        { QStringLiteral("xesam:title"), item.title }, { QStringLiteral("mpris:length"), microseconds(item.length) } };
}

// With no position hook, the position reads as 0.
qlonglong KRMediaPlayer2::position() const { return microseconds(m_hooks.position ? m_hooks.position() : 0.0); }

void KRMediaPlayer2::refresh()
{
    QVariantMap changed;
    const QString status = playbackStatus();
    // The told values are stored before the registration check, so a refresh made while
    // unregistered still records them, and a later one sends only changes from those.
    if (status != m_toldStatus)
        changed.insert(QStringLiteral("PlaybackStatus"), m_toldStatus = status);
    const QVariantMap now = metadata();
    if (now != m_toldMetadata)
        changed.insert(QStringLiteral("Metadata"), m_toldMetadata = now);
    if (!m_registered || changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The arguments are the interface name, the changed values, and an empty list of invalidated
    // properties. Position is never part of the signal, so a client reads it when it needs it.
    signal << QStringLiteral("org.mpris.MediaPlayer2.Player") << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

#include "KRMediaPlayer2.moc"
