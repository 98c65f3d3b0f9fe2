#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;

namespace tolvane {

// One Tolvane per user. The first start listens on a local socket in the user's runtime
// directory; a later start hands its URLs (the sign-in callback) to it and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket of this user's instance.
    static QString socketPath();

    // Delivers `urls` to a running instance. True when one answered and took them.
    // Needs no application object or display.
    static bool handOver(const QStringList& urls, const QString& path = socketPath());

    explicit SingleInstance(QString path = socketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Starts listening; false (with a reason in errorString) when another instance owns the socket.
    bool listen();
    QString errorString() const { return m_error; }

signals:
    // URLs another start handed over; an empty list means "started again without URLs".
    void urlsReceived(const QStringList& urls);

private:
    void acceptConnections();

    QString m_path;
    QString m_error;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace tolvane
