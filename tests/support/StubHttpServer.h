#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

class QTcpSocket;

namespace tolvane::test {

// One request exactly as it arrived.
struct RecordedRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path;
    QByteArray query;
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QByteArray body;

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray& name) const;
};

// What the server does with one request.
struct StubReply {
    enum class Action { respond, dropConnection, sendRaw };
    Action action = Action::respond;
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QByteArray raw;                   // sendRaw: written as is, then the connection closes
    std::chrono::milliseconds delay{0}; // before answering (or dropping)

    static StubReply json(int status, const QJsonObject& object);
    static StubReply json(int status, QByteArray body);
    static StubReply text(int status, QByteArray body);
    static StubReply drop();
    static StubReply rawBytes(QByteArray bytes);
    StubReply after(std::chrono::milliseconds wait) const;
};

// An HTTP/1.1 server on 127.0.0.1 standing in for remote services. Each path answers from
// its queue of scripted replies first, then from its handler, else 404. Every request is
// recorded byte for byte.
class StubHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<StubReply(const RecordedRequest&)>;

    StubHttpServer();
    ~StubHttpServer() override;

    QUrl baseUrl() const;
    void enqueue(const QByteArray& path, StubReply reply);
    void enqueue(const QByteArray& path, int times, const StubReply& reply);
    void setHandler(const QByteArray& path, Handler handler);

    QList<RecordedRequest> requests(const QByteArray& path = {}) const;
    int requestCount(const QByteArray& path) const { return int(requests(path).size()); }
    void clearRequests() { m_requests.clear(); }
    void clearScript() { m_queues.clear(); }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const RecordedRequest& request);
    static void write(QTcpSocket* socket, const StubReply& reply);

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    std::map<QByteArray, std::deque<StubReply>> m_queues;
    std::map<QByteArray, Handler> m_handlers;
    QList<RecordedRequest> m_requests;
};

// A three-part token whose payload is the given claims (base64url, no padding).
QString makeJwt(const QJsonObject& claims);
QString makeJwtExpiringIn(double seconds, const QString& email = QStringLiteral("user@example.com"));

// The OpenAI endpoints, the service API and the authentication service's token endpoint on
// one stub server, with their normal answers. Scripted replies (enqueue) act as faults.
class SubstituteServices : public StubHttpServer {
public:
    SubstituteServices();

    QString openAIKey = QStringLiteral("sk-test-personal-key-1234567890");
    QString transcript = QStringLiteral("hello from the stub");
    QString translation = QStringLiteral("Hallo vom Stub");
    QString authKey = QStringLiteral("pk-test-0123456789012345678901234567890123456");
    // The token pair the authentication service currently honours.
    QString accessToken;
    QString refreshToken = QStringLiteral("refresh-1");
    int issuedTokens = 0;
    std::chrono::milliseconds tokenDelay{0}; // how long the token endpoint takes to answer

    static QJsonObject apiError(const QString& code, const QString& message, bool retryable = false);

private:
    bool authorised(const RecordedRequest& request) const;
};

} // namespace tolvane::test
