#pragma once

// Keeps the screen saver and the system's idle sleep away while the transport plays or
// records, the way desktop players do: org.freedesktop.ScreenSaver.Inhibit on the
// session bus (its cookie given back with UnInhibit) and logind's "idle" inhibitor on
// the system bus (held as long as the file descriptor it hands out stays open). Either
// service may be missing; what the desktop does not offer is logged once and skipped.
//
// Every call is asynchronous, so a slow or absent service never holds up the
// transport. An inhibitor granted after the transport stopped again is given back at
// once. Destroying the object gives back what it holds.
//
// Main thread only.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class KRModel;

class KRIdleInhibitor : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
    static constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
    static constexpr const char* kLogindService = "org.freedesktop.login1";
    static constexpr const char* kLogindPath = "/org/freedesktop/login1";

    // The desktop's buses by default; tests give private ones.
    explicit KRIdleInhibitor(QObject* parent = nullptr);
    KRIdleInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus, QObject* parent = nullptr);
    ~KRIdleInhibitor() override;

    // Holds the inhibitors while true, gives them back when false.
    void setActive(bool active);
    bool isActive() const { return m_active; }

    // What the services granted and this object still holds.
    bool holdsScreenSaver() const { return m_cookie.has_value(); }
    bool holdsIdleSleep() const { return m_idleFd >= 0; }

    // Follows the model: active while it plays (recording always plays). Returns the
    // observer's token, which the caller removes before the model goes away.
    uint64_t followModel(KRModel& model);

private:
    void requestScreenSaver();
    void requestIdleSleep();
    void releaseScreenSaver();
    void releaseIdleSleep();

    QDBusConnection m_session;
    QDBusConnection m_system;
    bool m_active = false;
    bool m_screenSaverPending = false;
    bool m_idlePending = false;
    std::optional<uint32_t> m_cookie;
    int m_idleFd = -1;
    bool m_screenSaverMissingLogged = false;
    bool m_idleMissingLogged = false;
};
