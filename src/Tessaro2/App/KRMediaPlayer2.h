#pragma once

// The transport as the desktop's player controls and media keys reach it: the MPRIS2
// interfaces org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player on the session
// bus under "org.mpris.MediaPlayer2.tessaro2" (with ".instance<pid>" when that name is
// taken). Play, Pause, PlayPause and Stop become the root screen's remote-control
// events; the playback status follows the model. Nothing happens without a session
// bus. Main thread only.

#include "KRMainViewController.h"

#include <QObject>
#include <QString>

#include <functional>

class KRMediaPlayer2 : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(KRMainViewController::RemoteEvent)> remoteControl;
        std::function<bool()> playing;
        std::function<void()> raise;
        std::function<void()> quit;
    };
    explicit KRMediaPlayer2(Hooks hooks, QObject* parent = nullptr);
    ~KRMediaPlayer2() override;

    // Registers on the session bus; false (logged once) when there is none.
    bool registerOnSessionBus();
    const QString& serviceName() const { return m_serviceName; }

    // Tells the bus that the playback status changed.
    void playbackStatusChanged();

    const Hooks& hooks() const { return m_hooks; }

private:
    Hooks m_hooks;
    QString m_serviceName;
    bool m_registered = false;
};
