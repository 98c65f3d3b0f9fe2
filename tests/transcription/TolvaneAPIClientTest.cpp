/*
 * Tests TolvaneAPIClient against the substitute server of a SessionFixture. The tests cover the
 * exact multipart layout of a transcription request, keeping the device id, measuring duration
 * from the file, mapping error bodies to error kinds, retries, cancellation, renewing the token on
 * 401 (also for two calls at once), failures while signed out, and the translation JSON body with
 * its log lines. The fixture builds the client over the fixture's session, configuration and
 * preferences and stores a token pair the server accepts. Each test scripts replies with enqueue
 * and reads back what the server recorded for each path.
 */
#include "transcription/TolvaneAPIClient.h"

#include "account/TolvaneAPIError.h"
#include "core/UrlError.h"
#include "platform/MediaDuration.h"
#include "support/SessionFixture.h"
#include "transcription/TranscriptionError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Awaits one transcription and puts its text into out, so two transcriptions can run side by side
// while a test polls for both results; if the task throws, out stays empty.
QCoro::Task<> collectText(QCoro::Task<TranscribeResponse> task, std::optional<QString>& out)
{
    const TranscribeResponse response = co_await task;
    out = response.text;
}

class TolvaneAPIClientTest : public ::testing::Test {
protected:
    // fx is declared before client, so it is constructed first and the session, configuration and
    // preferences passed here already exist; swapping the two members would hand the client an
    // unbuilt fixture.
    TolvaneAPIClientTest() : client(*fx.session, fx.configuration, fx.preferences)
    {
        // Every retry test below runs with this Timing{0.05}, set before any call is made.
        client.setTiming(Timing{0.05});
        // Storing the server's own token pair lets the first request authenticate without a
        // renewal, so tests that count /auth/v1/token start from zero.
        fx.storeTokens(fx.server.accessToken, fx.server.refreshToken);
    }

    // Returns a file URL because transcribe takes a URL; a failed open is only a non-fatal
    // expectation and the test goes on.
    QUrl writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = fx.dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(path);
    }

    QString describeFailure(std::exception_ptr error) { return error ? describeException(error) : QStringLiteral("<none>"); }

    test::SessionFixture fx;
    TolvaneAPIClient client;
};

// Builds one plain multipart part; field("B", "duration", "2.50") gives --B, CRLF, the
// Content-Disposition line with name="duration", a blank line, then 2.50 and CRLF.
QByteArray field(const QByteArray& boundary, const QByteArray& name, const QByteArray& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Reads the boundary from Content-Type, which must be an uppercase UUID; on a mismatch it records
// a failure and returns an empty boundary, so the body comparisons after it fail as well.
QByteArray boundaryOf(const test::RecordedRequest& request)
{
    // Static, so the pattern is compiled once for all tests.
    static const QRegularExpression pattern(QStringLiteral(
        "^multipart/form-data; boundary=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));
    const auto match = pattern.match(QString::fromUtf8(request.header("Content-Type")));
    EXPECT_TRUE(match.hasMatch()) << request.header("Content-Type").constData();
    return match.captured(1).toUtf8();
}

} // namespace

// The whole body is compared byte for byte: the file part first, then language, then duration,
// then the closing boundary.
TEST_F(TolvaneAPIClientTest, TranscriptionRequestIsLaidOutByteForByte)
{
    // The length 9 is given because the data starts with a NUL byte; the bytes 0x00, 0xFF and CRLF
    // must pass into the file part unchanged.
    const QByteArray audio("\x00\xff" "audio\r\n", 9);
    test::LogCapture capture;
    // An empty QString language together with 2.5 seconds; the duration goes out with two decimals
    // as "2.50".
    const TranscribeResponse response =
        test::run(client.transcribe(writeFile(QStringLiteral("clip.m4a"), audio), QString(), 2.5));
    EXPECT_EQ(response.text, fx.server.transcript);
    ASSERT_TRUE(response.request.has_value());

    const auto requests = fx.server.requests("/api/transcribe");
    // Exactly one request: a successful reply is not retried.
    ASSERT_EQ(requests.size(), 1);
    const test::RecordedRequest& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + fx.server.accessToken.toUtf8());
    EXPECT_EQ(request.header("x-device-id"), client.deviceId().toUtf8());
    EXPECT_EQ(request.header("x-device-name"), client.deviceName().toUtf8());
    EXPECT_EQ(request.header("x-app-version"), "unknown");
    const QByteArray boundary = boundaryOf(request);
    // An empty language code is still sent, with an empty value.
    const QByteArray expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n"
                                + "Content-Type: audio/m4a\r\n\r\n" + audio + "\r\n" + field(boundary, "language", "")
                                + field(boundary, "duration", "2.50") + "--" + boundary + "--\r\n";
    EXPECT_EQ(request.body, expected);
    // Nine bytes are logged as 0KB. The second line logs what the server reported it received.
    EXPECT_TRUE(capture.contains(QStringLiteral("📡 POST /api/transcribe → file=0KB, duration=2.5s, lang=")));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("📡 Server received: language=auto, duration=?, fileSize=0KB, appVersion=unknown")));

    // Words and names go along as a part of their own, after the others.
    fx.server.clearRequests();
    // The {} leaves the fourth argument default-constructed. A non-ASCII prompt goes out as its
    // own part, after language and duration.
    test::run(client.transcribe(writeFile(QStringLiteral("clip.m4a"), audio), QStringLiteral("de"), 2.5, {},
                                QStringLiteral("Siobhán, Kubernetes")));
    const auto prompted = fx.server.requests("/api/transcribe");
    ASSERT_EQ(prompted.size(), 1);
    const QByteArray b = boundaryOf(prompted[0]);
    EXPECT_TRUE(prompted[0].body.endsWith(field(b, "language", "de") + field(b, "duration", "2.50")
                                          + field(b, "prompt", "Siobhán, Kubernetes") + "--" + b + "--\r\n"));
}

// No id is stored before the first deviceId() call. The call creates an uppercase UUID, stores it
// under TolvaneDeviceId, and a second client over the same preferences reads back the same value.
TEST_F(TolvaneAPIClientTest, DeviceIdentifierIsCreatedOnceAndKept)
{
    EXPECT_FALSE(fx.preferences.stringValue(QStringLiteral("TolvaneDeviceId")).has_value());
    const QString id = client.deviceId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(id).hasMatch());
    EXPECT_EQ(fx.preferences.stringValue(QStringLiteral("TolvaneDeviceId")), id);
    TolvaneAPIClient later(*fx.session, fx.configuration, fx.preferences);
    EXPECT_EQ(later.deviceId(), id);
}

TEST_F(TolvaneAPIClientTest, DurationIsMeasuredFromTheFileWhenNotGiven)
{
    const QString path = fx.dir.filePath(QStringLiteral("tone.m4a"));
    // Needs ffmpeg on the PATH; it writes a real 1.5-second AAC tone so the client has something
    // to measure.
    const int exitCode = QProcess::execute(QStringLiteral("ffmpeg"),
                                           {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5",
                                            "-ar", "16000", "-ac", "1", "-c:a", "aac", path});
    ASSERT_EQ(exitCode, 0);
    const double measured = mediaDurationSeconds(path);
    EXPECT_NEAR(measured, 1.5, 0.1);

    // An absent duration and 0.0 are both treated as not given. The field then holds the measured
    // value formatted with two decimals.
    for (std::optional<double> given : {std::optional<double>{}, std::optional<double>{0.0}}) {
        fx.server.clearRequests();
        test::run(client.transcribe(QUrl::fromLocalFile(path), std::nullopt, given));
        const auto requests = fx.server.requests("/api/transcribe");
        ASSERT_EQ(requests.size(), 1);
        const QByteArray expectedField = field(boundaryOf(requests[0]), "duration", QByteArray::number(measured, 'f', 2));
        EXPECT_TRUE(requests[0].body.contains(expectedField));
        // Unlike an empty QString, a std::nullopt language leaves out the language part entirely.
        EXPECT_FALSE(requests[0].body.contains("name=\"language\""));
    }

    // Not audio at all: the duration cannot be loaded and nothing is sent.
    fx.server.clearRequests();
    // The file cannot be decoded, so a MediaError is thrown before any upload.
    const auto error = test::failureOf(client.transcribe(writeFile("noise.m4a", "not audio"), std::nullopt, std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), MediaError);
    EXPECT_EQ(fx.server.requestCount("/api/transcribe"), 0);
}

// Three replies are queued per case, enough for every attempt. Only some bodies map to a specific
// kind without a retry; any other error is a serverError that is tried three times.
TEST_F(TolvaneAPIClientTest, ErrorBodiesMapToErrorCases)
{
    using Kind = TolvaneAPIError::Kind;
    struct Case {
        test::StubReply reply;
        Kind kind;
        QString description;
        int requests;
    };
    // The nested JSON object carries the same code as the first case, yet it is not recognised:
    // the result is "HTTP 400" after three attempts. A 429 built with the true flag gives the
    // fixed rate-limit message after one attempt. The 500 keeps its own message but is still
    // retried. The HTML 503 falls back to "HTTP 503".
    const Case cases[] = {
        {test::StubReply::json(400, test::SubstituteServices::apiError("FILE_TOO_LARGE", "Max 25 MB")), Kind::fileTooLarge,
         "Max 25 MB", 1},
        {test::StubReply::json(400, R"({"error":{"code":"FILE_TOO_LARGE","message":"Max 25 MB"}})"), Kind::serverError,
         "HTTP 400", 3},
        {test::StubReply::json(429, test::SubstituteServices::apiError("RATE_LIMITED", "slow down", true)),
         Kind::rateLimited, "Too many requests. Please wait a moment.", 1},
        {test::StubReply::json(500, test::SubstituteServices::apiError("QUOTA", "Quota exceeded")), Kind::serverError,
         "Quota exceeded", 3},
        {test::StubReply::text(503, "<html>unavailable</html>"), Kind::serverError, "HTTP 503", 3},
    };
    for (const Case& c : cases) {
        fx.server.clearRequests();
        fx.server.clearScript();
        // clearScript drops replies the previous case left unused, so each case starts from its
        // own three.
        fx.server.enqueue("/api/transcribe", 3, c.reply);
        test::LogCapture capture;
        const auto error = test::failureOf(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0));
        ASSERT_TRUE(error);
        // If the error is some other type, the rethrow leaves the try and gtest reports the
        // exception as a failure.
        try {
            std::rethrow_exception(error);
        } catch (const TolvaneAPIError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.description.toStdString();
            EXPECT_EQ(e.localizedDescription(), c.description);
        }
        EXPECT_EQ(fx.server.requestCount("/api/transcribe"), c.requests) << c.description.toStdString();
        // The retried cases must log both the first and the third attempt.
        if (c.requests == 3) {
            EXPECT_TRUE(capture.contains(QStringLiteral("⚠️ Transcribe attempt 1/3 server error")));
            EXPECT_TRUE(capture.contains(QStringLiteral("⚠️ Transcribe attempt 3/3 server error")));
        }
    }
}

TEST_F(TolvaneAPIClientTest, ConnectivityFailuresAreRetried)
{
    // Four dropped connections are queued, one more than the three attempts the log reports. The
    // final error is networkConnectionLost.
    fx.server.enqueue("/api/transcribe", 4, test::StubReply::drop());
    test::LogCapture capture;
    const auto error = test::failureOf(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::networkConnectionLost);
    }
    EXPECT_TRUE(capture.contains(QStringLiteral("⚠️ Transcribe attempt 3/3 failed: The network connection was lost.")));
}

TEST_F(TolvaneAPIClientTest, CancellingAbortsTheUpload)
{
    // The reply is held back for 60 s, so only cancelling can end the call quickly.
    fx.server.enqueue("/api/transcribe", test::StubReply::json(200, R"({"text":"late"})").after(60s));
    CancellationSource source;
    // CancelWhen cancels source once the server has recorded the upload, which makes the cancel
    // happen mid-request.
    const test::CancelWhen cancelOnArrival(source, [&] { return fx.server.requestCount("/api/transcribe") > 0; });
    const auto error = test::failureOf(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0, source.token()));
    // errorAs yields nothing for any other error type; describeFailure then shows which error
    // arrived.
    const auto urlError = test::errorAs<UrlError>(error);
    ASSERT_TRUE(urlError) << describeFailure(error).toStdString();
    EXPECT_EQ(urlError->code(), UrlError::cancelled);
    // A single request: a cancelled upload is not retried.
    EXPECT_EQ(fx.server.requestCount("/api/transcribe"), 1);
}

// One 401 causes one token renewal and one resend with the new token. The resend carries the same
// body and Content-Type, so the same boundary is used.
TEST_F(TolvaneAPIClientTest, UnauthorizedRenewsTheTokenOnce)
{
    const auto unauthorized =
        test::StubReply::json(401, test::SubstituteServices::apiError("UNAUTHORIZED", "Session expired"));
    fx.server.enqueue("/api/transcribe", unauthorized);
    test::LogCapture capture;
    const TranscribeResponse response = test::run(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0));
    EXPECT_EQ(response.text, fx.server.transcript);
    EXPECT_EQ(fx.server.requestCount("/auth/v1/token"), 1);
    const auto requests = fx.server.requests("/api/transcribe");
    ASSERT_EQ(requests.size(), 2);
    EXPECT_NE(requests[0].header("Authorization"), requests[1].header("Authorization"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + fx.server.accessToken.toUtf8());
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[0].header("Content-Type"), requests[1].header("Content-Type"));
    EXPECT_TRUE(capture.contains(QStringLiteral("🔄 Transcribe got 401, refreshing token...")));

    // A second rejection in a row is final.
    fx.server.clearRequests();
    // Two 401 replies: the resend is also rejected and the call fails without a second renewal.
    // The counts start again from zero after clearRequests.
    fx.server.enqueue("/api/transcribe", 2, unauthorized);
    const auto error = test::failureOf(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0));
    EXPECT_EQ(describeFailure(error), QStringLiteral("Session expired. Please sign in again."));
    EXPECT_EQ(fx.server.requestCount("/api/transcribe"), 2);
    EXPECT_EQ(fx.server.requestCount("/auth/v1/token"), 1);
}

// Two transcriptions fail with 401 at about the same time, yet only one renewal reaches the
// server.
TEST_F(TolvaneAPIClientTest, ConcurrentExpiredSessionsShareOneRenewal)
{
    // This token looks valid for an hour, so the client sends it. The server rejects it and both
    // calls get a 401.
    fx.storeTokens(test::makeJwtExpiringIn(3600), fx.server.refreshToken); // valid-looking, but unknown to the server
    // The 50 ms delay keeps the first renewal open while the second call hits its 401, so the
    // second must wait on the same renewal.
    fx.server.tokenDelay = 50ms;
    std::optional<QString> first, second;
    QCoro::Task<> a = collectText(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0), first);
    QCoro::Task<> b = collectText(client.transcribe(writeFile("b.m4a", "y"), std::nullopt, 1.0), second);
    // a and b hold the running tasks; waitUntil runs the event loop until both results are set.
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }));
    EXPECT_EQ(fx.server.requestCount("/auth/v1/token"), 1);
    const auto requests = fx.server.requests("/api/transcribe");
    // Four requests: the two rejected ones first, then the two resent with the renewed token at
    // positions 2 and 3.
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + fx.server.accessToken.toUtf8());
    EXPECT_EQ(requests[3].header("Authorization"), "Bearer " + fx.server.accessToken.toUtf8());
}

// When signed out, transcribe and translate fail with the sign-in message. The last call still
// reports the missing file rather than the sign-in error, so the file is checked first. No request
// of any kind is recorded.
TEST_F(TolvaneAPIClientTest, SignedOutCallsFailBeforeAnyRequest)
{
    fx.session->signOut();
    EXPECT_EQ(describeFailure(test::failureOf(client.transcribe(writeFile("a.m4a", "x"), std::nullopt, 1.0))),
              QStringLiteral("Sign in to use this feature."));
    EXPECT_EQ(describeFailure(test::failureOf(client.translate("hi", "German", std::nullopt))),
              QStringLiteral("Sign in to use this feature."));
    EXPECT_EQ(describeFailure(test::failureOf(client.transcribe(QUrl::fromLocalFile(fx.dir.filePath("gone.m4a")),
                                                                std::nullopt, 1.0))),
              TranscriptionError::audioFileNotFound().localizedDescription());
    EXPECT_TRUE(fx.server.requests().isEmpty());
}

TEST_F(TolvaneAPIClientTest, TranslationRequestAndEchoLogs)
{
    test::LogCapture capture;
    // The context is only whitespace and is still sent as given and counted as personalized.
    const QString result = test::run(client.translate(QStringLiteral("Grüße 👋🏽"), QStringLiteral("German"), QStringLiteral("  \n")));
    EXPECT_EQ(result, fx.server.translation);
    const auto requests = fx.server.requests("/api/translate");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("x-device-id"), client.deviceId().toUtf8());
    EXPECT_EQ(QJsonDocument::fromJson(requests[0].body).object(),
              (QJsonObject{{"text", "Grüße 👋🏽"}, {"targetLanguage", "German"}, {"personalizationContext", "  \n"}}));
    // The client logs textLen=7 and the server reports 10. Seven fits counting the waving hand
    // with its skin-tone modifier as one character; ten fits counting UTF-16 code units.
    EXPECT_TRUE(capture.contains(QStringLiteral("📡 POST /api/translate → lang=German, textLen=7, personalized=true")));
    EXPECT_TRUE(capture.contains(QStringLiteral(
        "📡 Server received: targetLanguage=German, textLen=10, contextProvided=true, personalizationApplied=true")));

    // An empty context is logged as given but not sent.
    fx.server.clearRequests();
    // An empty context is left out of the JSON but still logged as personalized=true; a
    // std::nullopt context logs personalized=false.
    test::run(client.translate(QStringLiteral("hi"), QStringLiteral("French"), QString()));
    EXPECT_EQ(QJsonDocument::fromJson(fx.server.requests("/api/translate")[0].body).object(),
              (QJsonObject{{"text", "hi"}, {"targetLanguage", "French"}}));
    EXPECT_TRUE(capture.contains(QStringLiteral("📡 POST /api/translate → lang=French, textLen=2, personalized=true")));
    test::run(client.translate(QStringLiteral("hi"), QStringLiteral("French"), std::nullopt));
    EXPECT_TRUE(capture.contains(QStringLiteral("📡 POST /api/translate → lang=French, textLen=2, personalized=false")));
}

// After a 401, translate renews the token and resends once; a second 401 ends with "HTTP 401"
// after two requests.
TEST_F(TolvaneAPIClientTest, TranslationResendsOnceAfter401)
{
    fx.server.enqueue("/api/translate", test::StubReply::text(401, "expired"));
    test::LogCapture capture;
    EXPECT_EQ(test::run(client.translate("hi", "German", std::nullopt)), fx.server.translation);
    EXPECT_EQ(fx.server.requestCount("/api/translate"), 2);
    EXPECT_EQ(fx.server.requestCount("/auth/v1/token"), 1);
    EXPECT_TRUE(capture.contains(QStringLiteral("🔄 Got 401, refreshing token and retrying...")));

    fx.server.clearRequests();
    fx.server.enqueue("/api/translate", 2, test::StubReply::text(401, "expired"));
    EXPECT_EQ(describeFailure(test::failureOf(client.translate("hi", "German", std::nullopt))), QStringLiteral("HTTP 401"));
    EXPECT_EQ(fx.server.requestCount("/api/translate"), 2);

    // A 200 reply whose JSON holds only "translatedText" still makes translate fail.
    fx.server.enqueue("/api/translate", test::StubReply::json(200, R"({"translatedText":"x"})"));
    EXPECT_TRUE(test::failureOf(client.translate("hi", "German", std::nullopt)));
}
