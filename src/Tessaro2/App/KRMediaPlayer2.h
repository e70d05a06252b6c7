#pragma once

// The transport as the desktop's player controls and media keys reach it: the MPRIS2
// interfaces org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player on the session
// bus under "org.mpris.MediaPlayer2.tessaro2" (with ".instance<pid>" when that name is
// taken). Play, Pause, PlayPause and Stop become the root screen's remote-control
// events (Pause keeps the position, so Play goes on from there; Stop goes to the start, so
// Play begins there); the playback status,
// the current session as the one item (title, length) and the position are answered
// from the hooks. Nothing happens without a session bus. Main thread only.

#include "KRMainViewController.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class KRSoundSession;

class KRMediaPlayer2 : public QObject {
    Q_OBJECT
public:
    // What is loaded: the current session. An empty id means none.
    struct Item {
        QString id;
        QString title;
        double length = 0; // seconds, to the end of the last segment
    };
    struct Hooks {
        std::function<void(KRMainViewController::RemoteEvent)> remoteControl;
        std::function<bool()> playing;
        std::function<void()> raise;
        std::function<void()> quit;
        std::function<bool()> paused;
        std::function<Item()> item;
        std::function<double()> position; // seconds
    };
    explicit KRMediaPlayer2(Hooks hooks, QObject* parent = nullptr);
    ~KRMediaPlayer2() override;

    // The item of a session; none for no session.
    static Item itemForSession(const KRSoundSession* session);

    // Registers on the session bus; false (logged once) when there is none.
    bool registerOnSessionBus();
    const QString& serviceName() const { return m_serviceName; }

    // "Playing", "Paused" or "Stopped".
    QString playbackStatus() const;
    // mpris:trackid, xesam:title and mpris:length (microseconds) of the item.
    QVariantMap metadata() const;
    // Microseconds.
    qlonglong position() const;

    // Tells the bus what changed of the status and the metadata since it was last told.
    void refresh();

    const Hooks& hooks() const { return m_hooks; }

private:
    Hooks m_hooks;
    QString m_serviceName;
    bool m_registered = false;
    QString m_toldStatus;
    QVariantMap m_toldMetadata;
};
