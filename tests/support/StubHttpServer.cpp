#include "support/StubHttpServer.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace tolvane::test {

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

StubReply StubReply::json(int status, const QJsonObject& object)
{
    return json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

StubReply StubReply::json(int status, QByteArray body)
{
    StubReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

StubReply StubReply::text(int status, QByteArray body)
{
    StubReply reply = json(status, std::move(body));
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
}

StubReply StubReply::drop()
{
    StubReply reply;
    reply.action = Action::dropConnection;
    return reply;
}

StubReply StubReply::rawBytes(QByteArray bytes)
{
    StubReply reply;
    reply.action = Action::sendRaw;
    reply.raw = std::move(bytes);
    return reply;
}

StubReply StubReply::after(std::chrono::milliseconds wait) const
{
    StubReply copy = *this;
    copy.delay = wait;
    return copy;
}

StubHttpServer::StubHttpServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &StubHttpServer::onNewConnection);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("stub server cannot listen: %s", qPrintable(m_server.errorString()));
}

StubHttpServer::~StubHttpServer()
{
    for (QTcpSocket* socket : m_buffers.keys())
        socket->abort();
}

QUrl StubHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void StubHttpServer::enqueue(const QByteArray& path, StubReply reply) { m_queues[path].push_back(std::move(reply)); }

void StubHttpServer::enqueue(const QByteArray& path, int times, const StubReply& reply)
{
    for (int i = 0; i < times; ++i)
        enqueue(path, reply);
}

void StubHttpServer::setHandler(const QByteArray& path, Handler handler) { m_handlers[path] = std::move(handler); }

QList<RecordedRequest> StubHttpServer::requests(const QByteArray& path) const
{
    if (path.isEmpty())
        return m_requests;
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : m_requests) {
        if (request.path == path)
            matching << request;
    }
    return matching;
}

void StubHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void StubHttpServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        RecordedRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const qsizetype queryStart = request.target.indexOf('?');
        request.path = queryStart < 0 ? request.target : request.target.left(queryStart);
        request.query = queryStart < 0 ? QByteArray() : request.target.mid(queryStart + 1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        const qsizetype total = headerEnd + 4 + contentLength;
        if (buffer.size() < total)
            return;
        request.body = buffer.mid(headerEnd + 4, contentLength);
        buffer.remove(0, total);
        m_requests.append(request);
        answer(socket, request);
        if (!m_buffers.contains(socket))
            return;
    }
}

void StubHttpServer::answer(QTcpSocket* socket, const RecordedRequest& request)
{
    StubReply reply;
    auto queue = m_queues.find(request.path);
    if (queue != m_queues.end() && !queue->second.empty()) {
        reply = queue->second.front();
        queue->second.pop_front();
    } else if (auto handler = m_handlers.find(request.path); handler != m_handlers.end()) {
        reply = handler->second(request);
    } else {
        reply = StubReply::text(404, "no such path");
    }
    if (reply.delay.count() > 0) {
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(reply.delay, this, [guarded, reply] {
            if (guarded)
                write(guarded, reply);
        });
    } else {
        write(socket, reply);
    }
}

void StubHttpServer::write(QTcpSocket* socket, const StubReply& reply)
{
    switch (reply.action) {
    case StubReply::Action::dropConnection:
        socket->abort();
        return;
    case StubReply::Action::sendRaw:
        socket->write(reply.raw);
        socket->disconnectFromHost();
        return;
    case StubReply::Action::respond:
        break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Stub\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: keep-alive\r\n\r\n";
    socket->write(head + reply.body);
}

QString makeJwt(const QJsonObject& claims)
{
    const auto encode = [](const QByteArray& bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    return encode(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.')
           + encode(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + QStringLiteral(".c2lnbmF0dXJl");
}

QString makeJwtExpiringIn(double seconds, const QString& email)
{
    const double exp = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + seconds;
    static int serial = 0; // keeps tokens issued within the same second apart
    return makeJwt(QJsonObject{{QStringLiteral("exp"), qint64(exp)},
                               {QStringLiteral("email"), email},
                               {QStringLiteral("jti"), ++serial}});
}

QJsonObject SubstituteServices::apiError(const QString& code, const QString& message, bool retryable)
{
    return QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code},
                                                             {QStringLiteral("message"), message},
                                                             {QStringLiteral("retryable"), retryable}}}};
}

bool SubstituteServices::authorised(const RecordedRequest& request) const
{
    return request.header("Authorization") == "Bearer " + accessToken.toUtf8();
}

SubstituteServices::SubstituteServices()
{
    accessToken = makeJwtExpiringIn(3600);

    setHandler("/v1/audio/transcriptions", [this](const RecordedRequest& request) {
        if (request.header("Authorization") != "Bearer " + openAIKey.toUtf8())
            return StubReply::json(401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})");
        return StubReply::json(200, QJsonObject{{QStringLiteral("text"), transcript},
                                                {QStringLiteral("language"), QStringLiteral("english")},
                                                {QStringLiteral("duration"), 1.5}});
    });
    setHandler("/v1/chat/completions", [this](const RecordedRequest& request) {
        if (request.header("Authorization") != "Bearer " + openAIKey.toUtf8())
            return StubReply::json(401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})");
        const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                                  {QStringLiteral("content"), translation}};
        return StubReply::json(200, QJsonObject{{QStringLiteral("choices"),
                                                 QJsonArray{QJsonObject{{QStringLiteral("message"), message}}}}});
    });
    setHandler("/api/transcribe", [this](const RecordedRequest& request) {
        if (!authorised(request))
            return StubReply::json(401, apiError(QStringLiteral("UNAUTHORIZED"), QStringLiteral("Session expired")));
        const QJsonObject echo{{QStringLiteral("fileSizeKB"), qint64(request.body.size() / 1024)},
                               {QStringLiteral("deviceId"), QString::fromUtf8(request.header("x-device-id"))},
                               {QStringLiteral("appVersion"), QString::fromUtf8(request.header("x-app-version"))}};
        return StubReply::json(200, QJsonObject{{QStringLiteral("text"), transcript},
                                                {QStringLiteral("duration"), 1.5},
                                                {QStringLiteral("request"), echo}});
    });
    setHandler("/api/translate", [this](const RecordedRequest& request) {
        if (!authorised(request))
            return StubReply::json(401, apiError(QStringLiteral("UNAUTHORIZED"), QStringLiteral("Session expired")));
        const QJsonObject sent = QJsonDocument::fromJson(request.body).object();
        const QString target = sent.value(QStringLiteral("targetLanguage")).toString();
        const bool personalized = sent.contains(QStringLiteral("personalizationContext"));
        const QJsonObject echo{{QStringLiteral("targetLanguage"), target},
                               {QStringLiteral("textLen"), sent.value(QStringLiteral("text")).toString().size()},
                               {QStringLiteral("personalizationContextProvided"), personalized},
                               {QStringLiteral("personalizationApplied"), personalized}};
        return StubReply::json(200, QJsonObject{{QStringLiteral("translatedText"), translation},
                                                {QStringLiteral("targetLanguage"), target},
                                                {QStringLiteral("request"), echo}});
    });
    setHandler("/auth/v1/token", [this](const RecordedRequest& request) {
        const QJsonObject sent = QJsonDocument::fromJson(request.body).object();
        if (request.query != "grant_type=refresh_token" || request.header("apikey") != authKey.toUtf8())
            return StubReply::json(401, R"({"message":"Invalid API key"})");
        if (sent.value(QStringLiteral("refresh_token")).toString() != refreshToken)
            return StubReply::json(400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})");
        ++issuedTokens;
        accessToken = makeJwtExpiringIn(3600);
        refreshToken = QStringLiteral("refresh-%1").arg(issuedTokens + 1);
        return StubReply::json(200, QJsonObject{{QStringLiteral("access_token"), accessToken},
                                                {QStringLiteral("refresh_token"), refreshToken},
                                                {QStringLiteral("token_type"), QStringLiteral("bearer")},
                                                {QStringLiteral("expires_in"), 3600}})
            .after(tokenDelay);
    });
}

} // namespace tolvane::test
