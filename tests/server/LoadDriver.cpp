#include "LoadDriver.h"

#include "ServerProcess.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

namespace tolvane::test {

namespace {

// One simulated app, one request at a time.
class Client : public QObject {
public:
    Client(const LoadOptions& options, LoadReport& report, QString email, int index, const QElapsedTimer& clock)
        : m_options(options), m_report(report), m_email(std::move(email)), m_index(index), m_clock(clock)
    {
    }

    bool idle() const { return !m_busy; }
    void next()
    {
        if (m_clock.elapsed() >= std::chrono::milliseconds(m_options.duration).count()) {
            m_busy = false;
            return;
        }
        m_busy = true;
        const int dice = QRandomGenerator::global()->bounded(100);
        if (m_refresh.isEmpty() || dice < 10)
            loadSignInForm();
        else if (dice < 55)
            renew();
        else
            transcribe();
    }

private:
    using Check = std::function<bool(int status, const QByteArray& body, QNetworkReply* reply)>;

    // `then` continues the same step (the form's submission); otherwise the next step follows.
    void send(const QString& kind, QNetworkRequest request, const QByteArray& method, const QByteArray& body,
              QList<int> allowed, Check onAnswer, std::function<void()> then = {})
    {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(120000);
        ++m_report.sent;
        QElapsedTimer timer;
        timer.start();
        QNetworkReply* reply = m_network.sendCustomRequest(request, method, body);
        connect(reply, &QNetworkReply::finished, this, [=, this] {
            reply->deleteLater();
            const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!statusValue.isValid()) {
                ++m_report.lost;
                problem(kind + QStringLiteral(": ") + reply->errorString());
                return QTimer::singleShot(50, this, [this] { next(); });
            }
            ++m_report.answered;
            const int status = statusValue.toInt();
            ++m_report.statuses[status];
            const QByteArray answer = reply->readAll();
            if (status == 503 && (answer.contains("SERVER_BUSY") || answer.contains("server is busy"))) {
                ++m_report.overloaded;
            } else if (!allowed.contains(status)) {
                ++m_report.unexpected;
                problem(kind + QStringLiteral(" answered %1: ").arg(status) + QString::fromUtf8(answer.left(200)));
                m_refresh.clear(); // start over with a new sign-in
            } else if (!onAnswer(status, answer, reply)) {
                ++m_report.mismatched;
                problem(kind + QStringLiteral(" answer does not fit its request: ") + QString::fromUtf8(answer.left(200)));
                m_refresh.clear();
            } else {
                ++m_report.okByKind[kind];
                m_report.latencyMs[kind] << timer.nsecsElapsed() / 1e6;
                if (then)
                    return QTimer::singleShot(0, this, then);
            }
            QTimer::singleShot(QRandomGenerator::global()->bounded(20, 80), this, [this] { next(); });
        });
    }

    void problem(const QString& text)
    {
        if (m_report.problems.size() < 10)
            m_report.problems << text;
    }

    QUrl url(const QString& pathAndQuery) const { return QUrl(m_options.baseUrl.toString() + pathAndQuery); }

    void loadSignInForm()
    {
        send(QStringLiteral("signin-form"), QNetworkRequest(url(QStringLiteral("/account/signin?redirect=/account/app-auth"))),
             "GET", {}, {200}, [this](int, const QByteArray& body, QNetworkReply*) {
                 m_csrf = hiddenField(body, QStringLiteral("csrf"));
                 return !m_csrf.isEmpty();
             },
             [this] { submitSignIn(); });
    }

    void submitSignIn()
    {
        QNetworkRequest request(url(QStringLiteral("/account/signin")));
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        const QByteArray body = "csrf=" + QUrl::toPercentEncoding(m_csrf) + "&redirect=%2Faccount%2Fapp-auth&email="
                                + QUrl::toPercentEncoding(m_email) + "&password=" + QUrl::toPercentEncoding(m_options.password);
        send(QStringLiteral("signin"), request, "POST", body, {303}, [this](int, const QByteArray&, QNetworkReply* reply) {
            const QUrlQuery callback(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
            m_access = callback.queryItemValue(QStringLiteral("access_token")).toUtf8();
            m_refresh = callback.queryItemValue(QStringLiteral("refresh_token"));
            return !m_access.isEmpty() && !m_refresh.isEmpty();
        });
    }

    void renew()
    {
        QNetworkRequest request(url(QStringLiteral("/auth/v1/token?grant_type=refresh_token")));
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("apikey", m_options.authKey.toUtf8());
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), m_refresh}}).toJson();
        // A lost or duplicated renewal breaks the chain: the next one would be refused as a replay.
        send(QStringLiteral("renewal"), request, "POST", body, {200}, [this](int, const QByteArray& answer, QNetworkReply*) {
            const QJsonObject tokens = QJsonDocument::fromJson(answer).object();
            m_access = tokens.value(QStringLiteral("access_token")).toString().toUtf8();
            m_refresh = tokens.value(QStringLiteral("refresh_token")).toString();
            return !m_access.isEmpty() && !m_refresh.isEmpty();
        });
    }

    void transcribe()
    {
        const QByteArray requestId = QByteArray::number(m_index) + "-" + QByteArray::number(++m_sequence);
        const QByteArray boundary = "LoadBoundary" + requestId;
        QNetworkRequest request(url(QStringLiteral("/api/transcribe")));
        request.setRawHeader("Authorization", "Bearer " + m_access);
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        request.setRawHeader("x-device-id", requestId); // echoed back: shows the answer is this request's
        const QByteArray body = "--" + boundary
                                + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n"
                                  "Content-Type: audio/m4a\r\n\r\n"
                                + m_options.clip + "\r\n--" + boundary
                                + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n--" + boundary + "--\r\n";
        send(QStringLiteral("transcription"), request, "POST", body, {200},
             [requestId](int, const QByteArray& answer, QNetworkReply*) {
                 const QJsonObject response = QJsonDocument::fromJson(answer).object();
                 return response.value(QStringLiteral("request")).toObject().value(QStringLiteral("deviceId")).toString().toUtf8()
                            == requestId
                        && response.value(QStringLiteral("text")).isString();
             });
    }

    const LoadOptions& m_options;
    LoadReport& m_report;
    const QString m_email;
    const int m_index;
    const QElapsedTimer& m_clock;
    QNetworkAccessManager m_network;
    bool m_busy = false;
    QString m_csrf;
    QByteArray m_access;
    QString m_refresh;
    int m_sequence = 0;
};

double percentile(QList<double> values, double fraction)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min<qsizetype>(values.size() - 1, qsizetype(fraction * values.size()))];
}

} // namespace

double residentKb(qint64 pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble();
    return 0;
}

LoadReport runLoad(const LoadOptions& options)
{
    LoadReport report;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < options.clients; ++i)
        clients.push_back(std::make_unique<Client>(options, report, options.emails[i % options.emails.size()], i, clock));
    for (auto& client : clients)
        client->next();

    const qint64 durationMs = std::chrono::milliseconds(options.duration).count();
    bool warmSampled = false;
    waitUntil(
        [&] {
            const double rss = residentKb(options.serverPid);
            report.rssPeakKb = std::max(report.rssPeakKb, rss);
            if (!warmSampled && clock.elapsed() >= durationMs / 4) {
                report.rssWarmKb = rss;
                warmSampled = true;
            }
            return clock.elapsed() >= durationMs
                   && std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->idle(); });
        },
        options.duration + std::chrono::seconds(180));
    report.rssEndKb = residentKb(options.serverPid);
    return report;
}

QString LoadReport::summary() const
{
    QString text = QStringLiteral("requests sent %1, answered %2, lost %3, mismatched %4, unexpected status %5, "
                                  "overload answers (503 SERVER_BUSY) %6\n")
                       .arg(sent).arg(answered).arg(lost).arg(mismatched).arg(unexpected).arg(overloaded);
    for (auto it = okByKind.cbegin(); it != okByKind.cend(); ++it) {
        const QList<double>& latency = latencyMs.value(it.key());
        text += QStringLiteral("  %1: %2 ok, latency median %3 ms, p95 %4 ms, max %5 ms\n")
                    .arg(it.key(), -14)
                    .arg(it.value())
                    .arg(percentile(latency, 0.5), 0, 'f', 0)
                    .arg(percentile(latency, 0.95), 0, 'f', 0)
                    .arg(percentile(latency, 1.0), 0, 'f', 0);
    }
    text += QStringLiteral("  statuses:");
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        text += QStringLiteral(" %1×%2").arg(it.key()).arg(it.value());
    text += QStringLiteral("\n  server memory (RSS): %1 MiB after warm-up, %2 MiB at the end, peak %3 MiB\n")
                .arg(rssWarmKb / 1024, 0, 'f', 1)
                .arg(rssEndKb / 1024, 0, 'f', 1)
                .arg(rssPeakKb / 1024, 0, 'f', 1);
    for (const QString& problem : problems)
        text += QStringLiteral("  problem: ") + problem + QLatin1Char('\n');
    return text;
}

} // namespace tolvane::test
