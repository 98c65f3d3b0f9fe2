#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvane {

namespace {

constexpr int handOverTimeoutMs = 3000;
constexpr qsizetype maximumMessageBytes = 64 * 1024;
const QByteArray acknowledgement = QByteArrayLiteral("ok\n");

// One line per URL, then an empty line.
QByteArray encode(const QStringList& urls)
{
    QByteArray message;
    for (const QString& url : urls)
        message += url.toUtf8().replace('\n', "") + '\n';
    return message + '\n';
}

} // namespace

QString SingleInstance::socketPath()
{
    QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.isEmpty() || !QDir(runtime).exists())
        runtime = QDir::tempPath();
    return QDir(runtime).filePath(QStringLiteral("tolvane-%1.socket").arg(::getuid()));
}

bool SingleInstance::handOver(const QStringList& urls, const QString& path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(handOverTimeoutMs))
        return false;
    socket.write(encode(urls));
    if (!socket.waitForBytesWritten(handOverTimeoutMs))
        return false;
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(handOverTimeoutMs))
        answer += socket.readAll();
    return answer.startsWith(acknowledgement);
}

bool SingleInstance::sendCommand(const QString& option, const QString& path)
{
    // A line that starts with "--" is no URL.
    return option.startsWith(QLatin1String("--")) && handOver({option}, path);
}

SingleInstance::SingleInstance(QString path, QObject* parent) : QObject(parent), m_path(std::move(path)) {}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

bool SingleInstance::listen()
{
    if (!m_lock.valid()) {
        const QByteArray lockPath = QFile::encodeName(m_path + QStringLiteral(".lock"));
        UniqueFd fd(::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            m_error = QStringLiteral("cannot open the instance lock %1: %2")
                          .arg(QString::fromLocal8Bit(lockPath), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            m_error = QStringLiteral("another instance is running");
            return false;
        }
        m_lock = std::move(fd);
    }
    // The lock is ours: a socket file still there was left by an instance that has ended.
    QLocalServer::removeServer(m_path);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        m_error = m_server->errorString();
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket = QPointer(socket)] {
            if (!socket)
                return;
            if (socket->bytesAvailable() > maximumMessageBytes) {
                socket->abort();
                return;
            }
            const QByteArray buffered = socket->peek(socket->bytesAvailable());
            if (!buffered.endsWith("\n\n") && buffered != "\n")
                return; // not complete yet
            const QByteArray message = socket->readAll();
            QStringList urls;
            QStringList commands;
            for (const QByteArray& line : message.split('\n')) {
                if (line.startsWith("--"))
                    commands << QString::fromUtf8(line);
                else if (!line.isEmpty())
                    urls << QString::fromUtf8(line);
            }
            socket->write(acknowledgement);
            socket->flush();
            for (const QString& command : commands)
                emit commandReceived(command);
            if (commands.isEmpty() || !urls.isEmpty())
                emit urlsReceived(urls);
        });
    }
}

} // namespace tolvane
