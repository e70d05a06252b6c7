#pragma once

// One running application per user and data folder. The first launch listens on a
// local socket named after the user and the data folder ($TESSARO2_HOME or the
// default one), reachable by the same user only; a later launch connects, hands over
// its files as absolute paths (or URLs), and exits. A socket left by a process that
// died is taken over.
//
// The message is one JSON array of strings ending in a newline, at most 1 MiB; anything
// else is dropped. Main thread only.

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

class KRSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit KRSingleInstance(QObject* parent = nullptr);
    ~KRSingleInstance() override;

    // The socket's name for this user and data folder.
    static QString serverName();

    // True when a running instance took the files (this process should exit).
    bool forwardToRunningInstance(const QStringList& files, int timeoutMs = 3000);
    // Starts listening; false when the name cannot be taken.
    bool listen();

signals:
    // Files a later launch handed over, in its order (possibly none: it asked only to
    // be shown).
    void filesReceived(const QStringList& files);

private:
    void acceptConnection();

    QLocalServer* m_server = nullptr;
};
