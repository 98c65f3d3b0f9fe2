#pragma once

#include "platform/UniqueFd.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;

namespace tolvane {

// One Tolvane per user. The first start holds a lock on "<socket>.lock" for as long as it lives
// (the system releases it when the process ends, however it ends) and listens on a local socket
// in the user's runtime directory; a later start hands its URLs (the sign-in callback) to it
// and exits. Only the lock's holder may replace the socket file, so a running instance that is
// slow to answer, or whose socket file was removed, is never joined by a second one.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket of this user's instance.
    static QString socketPath();

    // Delivers `urls` to a running instance. True when one answered and took them.
    // Needs no application object or display.
    static bool handOver(const QStringList& urls, const QString& path = socketPath());
    // Hands a command line option ("--toggle") to the running instance; true when one took it.
    static bool sendCommand(const QString& option, const QString& path = socketPath());

    explicit SingleInstance(QString path = socketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and starts listening; false (with a reason in errorString) when another
    // instance holds the lock or the socket cannot be made.
    bool listen();
    QString errorString() const { return m_error; }

signals:
    // URLs another start handed over; an empty list means "started again without URLs".
    void urlsReceived(const QStringList& urls);
    // An option another start handed over ("--toggle").
    void commandReceived(const QString& option);

private:
    void acceptConnections();

    QString m_path;
    QString m_error;
    std::unique_ptr<QLocalServer> m_server;
    UniqueFd m_lock; // held while this instance lives
};

} // namespace tolvane
