/*
 * Hands files from a later launch to the first one over a local socket. The later launch calls
 * forwardToRunningInstance, which sends one newline-terminated JSON array and waits for any reply.
 * The first launch calls listen; for each connection it buffers bytes up to the first newline,
 * parses them, answers "ok" and emits filesReceived. Both sides derive the same socket name from
 * the user id and the preferences folder.
 */
#include "KRSingleInstance.h"

#include "Log.h"
#include "Sandbox.h"
#include "Value.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace {

// Cap on one message. The reader asks for at most one byte beyond it, so an overlong message is
// detected without reading further.
constexpr qint64 kMaxMessageBytes = 1 << 20;

} // namespace

KRSingleInstance::KRSingleInstance(QObject* parent)
    : QObject(parent)
{
}

KRSingleInstance::~KRSingleInstance() = default;

QString KRSingleInstance::serverName()
{
    const QByteArray folder = QByteArray::fromStdString(Sandbox::preferences().string());
    // A 16-hex-character prefix of the folder's SHA-256 digest keeps the name short, however long
    // the path is.
    const QByteArray digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("tessaro2-%1-%2").arg(getuid()).arg(QString::fromLatin1(digest));
}

bool KRSingleInstance::forwardToRunningInstance(const QStringList& files, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray message = QJsonDocument(QJsonArray::fromStringList(files)).toJson(QJsonDocument::Compact);
    message.append('\n');
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance answers once it has read the whole message.
    if (!socket.waitForReadyRead(timeoutMs))
        return false;
    logLine("Handed %lld file(s) to the running Tessaro2", static_cast<long long>(files.size()));
    socket.disconnectFromServer();
    return true;
}

bool KRSingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(serverName())) {
        // Nobody answered on it (forwardToRunningInstance failed): a dead process left it.
        QLocalServer::removeServer(serverName());
        if (!m_server->listen(serverName())) {
            logLine("Another Tessaro2 cannot reach this one: %s", qPrintable(m_server->errorString()));
            return false;
        }
    }
    connect(m_server, &QLocalServer::newConnection, this, &KRSingleInstance::acceptConnection);
    return true;
}

void KRSingleInstance::acceptConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Each connection gets its own buffer, held by the readyRead lambda for as long as that
        // connection lives.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            // Requests only up to one byte past the cap. With 1000 bytes buffered it asks for
            // kMaxMessageBytes + 1 - 1000, so a total above the cap means the sender exceeded it.
            buffer->append(socket->read(kMaxMessageBytes + 1 - buffer->size()));
            if (buffer->size() > kMaxMessageBytes) {
                logLine("A message from another launch was too long; it is dropped");
                socket->abort();
                return;
            }
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0)
                return;
            // Any process of the user may write here: read as every JSON from outside is.
            const std::optional<Value> document = Value::fromJSON(std::string_view(buffer->constData(), size_t(end)));
            // The reply is written whether or not the message parses, because the sender's
            // waitForReadyRead needs it to return true. Only the text before the first newline is
            // parsed.
            socket->write("ok\n");
            socket->flush();
            if (!document || !document->isArray()) {
                logLine("A message from another launch could not be read; it is dropped");
                return;
            }
            QStringList files;
            // Elements that are not strings are skipped. An empty array still emits the signal,
            // with no files.
            for (const Value& value : document->array())
                if (value.isString())
                    files.push_back(QString::fromStdString(value.stringValue()));
            emit filesReceived(files);
        });
    }
}
