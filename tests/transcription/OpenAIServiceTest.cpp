/*
 * Tests the OpenAI-backed cloud service against local stub HTTP servers. It checks the exact
 * multipart layout of transcription uploads, the size-based deadline and the file size limit,
 * retries with jittered waits, cancellation, and how failures map to errors. It also covers the
 * translation chat request with its system prompt, and redirection to a user-configured
 * OpenAI-compatible endpoint. The fixture builds the service around a preference store and a time
 * scale of 0.05, so deadlines and waits pass twenty times faster. Endpoint settings are read from
 * the store on each request, so tests change them between calls on the same service.
 */
#include "transcription/OpenAIService.h"

#include "core/JsonDecoding.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "core/UrlError.h"
#include "support/StubHttpServer.h"
#include "support/TestSupport.h"
#include "transcription/TranscriptionError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

constexpr double testScale = 0.05; // 10 s of client time pass in 0.5 s

// Members are initialized in declaration order, so dir exists before preferences takes a path
// inside it; service is destroyed first, while the store it points to is still alive.
class OpenAIServiceTest : public ::testing::Test {
protected:
    // The service reads the endpoint settings from a store that holds none: every request is
    // exactly what it is without those settings.
    OpenAIServiceTest() : preferences(dir.filePath(QStringLiteral("defaults.json")))
    {
        // Points the OpenAI base URL at the stub server, so every request in these tests reaches
        // the stub.
        ServiceConfiguration configuration;
        configuration.openAIBaseUrl = server.baseUrl();
        service = std::make_unique<OpenAIService>(configuration, &preferences);
        // Applies the test scale to all of the service's deadlines and retry waits.
        service->setTiming(Timing{testScale});
    }

    QUrl writeFile(const QString& name, const QByteArray& bytes)
    {
        // The QFile closes when the function returns, so the bytes are on disk before the caller
        // hands the URL to the service.
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(path);
    }

    // Wraps test::failureOf and records a test failure when the task succeeded instead; in that
    // case the returned pointer is null.
    template <typename T>
    std::exception_ptr failureOf(QCoro::Task<T>&& task)
    {
        std::exception_ptr error = test::failureOf(std::move(task));
        if (!error)
            ADD_FAILURE() << "expected a failure";
        return error;
    }

    test::SubstituteServices server;
    QTemporaryDir dir;
    PreferencesStore preferences;
    std::unique_ptr<OpenAIService> service;
};

// Rethrows the captured exception and returns it as E. Another std::exception is reported by its
// text, and then a runtime_error ends the test, since there is no E to return.
template <typename E>
E as(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
    }
    throw std::runtime_error("wrong error type");
}

// Rebuilds the body the service must send: parts in the order model, language, prompt, file, with
// language and prompt only when non-empty. Each part has CRLF after its headers and its value, and
// the body ends with the boundary plus "--". The default model is the one sent when no endpoint
// setting names another.
QByteArray expectedTranscriptionBody(const QByteArray& boundary, const QByteArray& language, const QByteArray& fileName,
                                     const QByteArray& fileBytes, const QByteArray& prompt = {},
                                     const QByteArray& model = "gpt-4o-transcribe")
{
    QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
    if (!language.isEmpty())
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + language + "\r\n";
    if (!prompt.isEmpty())
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" + prompt + "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n";
    body += "Content-Type: audio/m4a\r\n\r\n" + fileBytes + "\r\n--" + boundary + "--\r\n";
    return body;
}

// The Content-Type must carry a boundary of "Boundary-" followed by uppercase hex groups of
// 8-4-4-4-12 digits; on a mismatch the test fails and an empty boundary comes back, so the body
// comparison fails too.
QByteArray boundaryOf(const test::RecordedRequest& request)
{
    static const QRegularExpression pattern(
        QStringLiteral("^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));
    const auto match = pattern.match(QString::fromUtf8(request.header("Content-Type")));
    EXPECT_TRUE(match.hasMatch()) << request.header("Content-Type").constData();
    return match.captured(1).toUtf8();
}

} // namespace

TEST_F(OpenAIServiceTest, TranscriptionRequestIsLaidOutByteForByte)
{
    // The explicit length keeps the leading NUL byte; the CRLF and the "--" text in the data show
    // the file is copied raw into the body even when it looks like multipart syntax.
    const QByteArray audio("\x00\x01m4a\r\n--not-a-boundary\xff", 22);
    struct Case {
        std::optional<QString> language;
        QByteArray languagePart;
        QString prompt; // words and names: a part of its own only when given
    };
    // An empty language and no language both give no language part, and a prompt adds its own part
    // only when it is given.
    for (const Case& c : {Case{QStringLiteral("de"), "de", {}}, Case{QString(), "", {}}, Case{std::nullopt, "", {}},
                          Case{QStringLiteral("de"), "de", QStringLiteral("Siobhán, Tolvane")},
                          Case{std::nullopt, "", QStringLiteral("Kubernetes")}}) {
        server.clearRequests();
        // The file name contains a space, which must appear unescaped in the filename parameter.
        const QUrl file = writeFile(QStringLiteral("recording 1.m4a"), audio);
        const TranscriptionOutcome outcome =
            test::run(service->transcribe(file, server.openAIKey, c.language, {}, c.prompt));
        // The stub answers with its transcript, a 1.5 s duration and the language "english", and
        // the outcome passes all three through unchanged.
        EXPECT_EQ(outcome.text, server.transcript);
        EXPECT_EQ(outcome.duration, 1.5);
        EXPECT_EQ(outcome.language, QStringLiteral("english"));

        const auto requests = server.requests("/v1/audio/transcriptions");
        ASSERT_EQ(requests.size(), 1);
        const test::RecordedRequest& request = requests.front();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + server.openAIKey.toUtf8());
        const QByteArray boundary = boundaryOf(request);
        EXPECT_EQ(request.body, expectedTranscriptionBody(boundary, c.languagePart, "recording 1.m4a", audio, c.prompt.toUtf8()));
    }
}

TEST_F(OpenAIServiceTest, EveryRequestGetsAFreshBoundary)
{
    const QUrl file = writeFile(QStringLiteral("a.m4a"), "x");
    test::run(service->transcribe(file, server.openAIKey, std::nullopt));
    test::run(service->transcribe(file, server.openAIKey, std::nullopt));
    const auto requests = server.requests("/v1/audio/transcriptions");
    ASSERT_EQ(requests.size(), 2);
    // Two uploads of the same file must not share a boundary.
    EXPECT_NE(boundaryOf(requests[0]), boundaryOf(requests[1]));
}

TEST_F(OpenAIServiceTest, DeadlineGrowsWithFileSize)
{
    // The four values fit 10 s plus 5 s per megabyte: 0.4 MB gives 10 + 2 = 12 s, and 22 MB gives
    // 10 + 110 = 120 s.
    EXPECT_EQ(OpenAIService::deadlineSeconds(0), 10);
    EXPECT_EQ(OpenAIService::deadlineSeconds(0.4), 12);
    EXPECT_EQ(OpenAIService::deadlineSeconds(1.0), 15);
    EXPECT_EQ(OpenAIService::deadlineSeconds(22.0), 120);

    test::LogCapture capture;
    // An empty file is still sent, gets the minimum 10 s deadline, and succeeds on the first try.
    test::run(service->transcribe(writeFile(QStringLiteral("empty.m4a"), {}), server.openAIKey, std::nullopt));
    EXPECT_TRUE(capture.contains(QStringLiteral("📤 Audio file size: 0.00 MB")));
    EXPECT_TRUE(capture.contains(QStringLiteral("⏱️ Request timeout: 10s for 0.00 MB")));
    EXPECT_TRUE(capture.contains(QStringLiteral("✅ Transcription succeeded on attempt 1")));
}

TEST_F(OpenAIServiceTest, FileOverTheLimitIsRefusedBeforeAnyRequest)
{
    const QUrl file = writeFile(QStringLiteral("big.m4a"), {});
    // Resizing creates a 30 MiB file without writing data; the size check alone must refuse it, so
    // no request reaches the stub.
    QFile(file.toLocalFile()).resize(30LL * 1048576); // sparse
    test::LogCapture capture;
    const auto error = as<TranscriptionError>(failureOf(service->transcribe(file, server.openAIKey, std::nullopt)));
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Transcription failed: Audio file too large. Maximum size is 25MB."));
    EXPECT_TRUE(capture.contains(QStringLiteral("⚠️ File size exceeds OpenAI limit (25MB)")));
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(OpenAIServiceTest, MissingKeyOrFileFailsWithoutARequest)
{
    const QUrl file = writeFile(QStringLiteral("a.m4a"), "x");
    // An empty key yields noApiKey and a missing file yields audioFileNotFound, both before any
    // request; translate checks the key the same way.
    EXPECT_EQ(as<TranscriptionError>(failureOf(service->transcribe(file, QString(), std::nullopt))).kind(),
              TranscriptionError::Kind::noApiKey);
    EXPECT_EQ(as<TranscriptionError>(failureOf(service->transcribe(QUrl::fromLocalFile(dir.filePath("gone.m4a")),
                                                                   server.openAIKey, std::nullopt)))
                  .kind(),
              TranscriptionError::Kind::audioFileNotFound);
    EXPECT_EQ(as<TranscriptionError>(failureOf(service->translate("hi", "German", QString(), std::nullopt))).kind(),
              TranscriptionError::Kind::noApiKey);
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(OpenAIServiceTest, ThreeTimeoutsGiveThreeAttemptsAndTwoJitteredWaits)
{
    // The 10 s deadline is 0.5 s at the test scale; the server answers far later.
    server.enqueue("/v1/audio/transcriptions", 3, test::StubReply::json(200, R"({"text":"late"})").after(2s));
    test::LogCapture capture;
    const auto error = as<UrlError>(failureOf(service->transcribe(writeFile("a.m4a", "x"), server.openAIKey, std::nullopt)));
    // After the third attempt the timeout itself is rethrown, not wrapped in a TranscriptionError.
    EXPECT_EQ(error.code(), UrlError::timedOut);
    EXPECT_EQ(server.requestCount("/v1/audio/transcriptions"), 3);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(capture.contains(QStringLiteral("🔄 Transcription attempt %1/3").arg(attempt)));
        EXPECT_TRUE(capture.contains(
            QStringLiteral("⚠️ Attempt %1 failed with retryable error: The request timed out.").arg(attempt)));
    }
    QStringList waits;
    for (const QString& message : capture.messages()) {
        if (message.startsWith(QStringLiteral("⏳ Retrying in ")))
            waits << message;
    }
    ASSERT_EQ(waits.size(), 2);
    // Strips the "⏳ Retrying in " prefix and the "s..." suffix, leaving the number of seconds as a
    // double.
    const auto seconds = [](const QString& message) {
        return message.mid(QStringLiteral("⏳ Retrying in ").size()).chopped(QStringLiteral("s...").size()).toDouble();
    };
    // The bounds allow each wait up to 30% more than its base: 2 × 1.3 = 2.6 for the first and 4 ×
    // 1.3 = 5.2 for the second.
    EXPECT_GE(seconds(waits[0]), 2.0);
    EXPECT_LE(seconds(waits[0]), 2.6);
    EXPECT_GE(seconds(waits[1]), 4.0);
    EXPECT_LE(seconds(waits[1]), 5.2);
}

TEST_F(OpenAIServiceTest, ConnectivityFailureIsRetriedThenSucceeds)
{
    // Queues three dropped connections; the call still ends with the stub's transcript, and the
    // log shows that attempt 1 failed with a retryable error.
    server.enqueue("/v1/audio/transcriptions", 3, test::StubReply::drop());
    test::LogCapture capture;
    const TranscriptionOutcome outcome =
        test::run(service->transcribe(writeFile("a.m4a", "x"), server.openAIKey, std::nullopt));
    EXPECT_EQ(outcome.text, server.transcript);
    EXPECT_TRUE(capture.contains(QStringLiteral("⚠️ Attempt 1 failed with retryable error: The network connection was lost.")));
    EXPECT_FALSE(capture.contains(QStringLiteral("✅ Transcription succeeded on attempt 1")));
}

TEST_F(OpenAIServiceTest, CancellingAbortsTheUploadAndEndsTheRetries)
{
    // The answer would come long after the deadline: only an aborted exchange ends with "cancelled".
    const QByteArray path = "/v1/audio/transcriptions";
    server.enqueue(path, 3, test::StubReply::json(200, R"({"text":"late"})").after(60s));
    CancellationSource source;
    // CancelWhen cancels the source as soon as the stub has seen the first request, so the cancel
    // hits an upload in flight.
    const test::CancelWhen cancelOnArrival(source, [&] { return server.requestCount(path) > 0; });
    test::LogCapture capture;
    const QUrl file = writeFile("a.m4a", "x");
    EXPECT_EQ(as<UrlError>(failureOf(service->transcribe(file, server.openAIKey, std::nullopt, source.token()))).code(),
              UrlError::cancelled);
    // The cancel also ends the retries: no second attempt reaches the stub.
    EXPECT_EQ(server.requestCount(path), 1);

    // A cancel writes no "❌" line to the log.
    for (const QString& message : capture.messages())
        EXPECT_FALSE(message.startsWith(QStringLiteral("❌"))) << "a cancel is no error: " << message.toStdString();

    // A token cancelled beforehand sends nothing.
    EXPECT_EQ(as<UrlError>(failureOf(service->transcribe(file, server.openAIKey, std::nullopt, source.token()))).code(),
              UrlError::cancelled);
    EXPECT_EQ(server.requestCount(path), 1);
}

TEST_F(OpenAIServiceTest, HttpErrorsAndBadBodiesAreNotRetried)
{
    struct Case {
        test::StubReply reply;
        QString description;
    };
    // A 500 with a text body becomes that text, and a 429 whose body gives no readable message
    // becomes "Unknown error". Malformed JSON and JSON without "text" become a DecodingError. Each
    // case sends one request, so none of them is retried, not even the 429.
    const Case cases[] = {
        {test::StubReply::text(500, "boom"), QStringLiteral("Transcription failed: boom")},
        {test::StubReply::text(429, "\xff\xfe"), QStringLiteral("Transcription failed: Unknown error")},
        {test::StubReply::json(200, "{not json"), DecodingError({}).localizedDescription()},
        {test::StubReply::json(200, R"({"duration":1})"), DecodingError({}).localizedDescription()},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        server.enqueue("/v1/audio/transcriptions", c.reply);
        test::LogCapture capture;
        const auto error = failureOf(service->transcribe(writeFile("a.m4a", "x"), server.openAIKey, std::nullopt));
        EXPECT_EQ(describeException(error), c.description);
        EXPECT_EQ(server.requestCount("/v1/audio/transcriptions"), 1);
        EXPECT_TRUE(capture.contains(QStringLiteral("❌ Non-retryable error: ") + c.description));
    }
}

TEST_F(OpenAIServiceTest, RetryRuleFollowsTheUrlErrorCodes)
{
    // Each raw code in the first list counts as retryable and each in the second does not; a
    // TranscriptionError is not retryable either.
    for (int code : {-1001, -1003, -1004, -1005, -1006, -1009})
        EXPECT_TRUE(OpenAIService::isRetryable(std::make_exception_ptr(UrlError(code)))) << code;
    for (int code : {-999, -1002, -1007, -1008, -1011, -1200})
        EXPECT_FALSE(OpenAIService::isRetryable(std::make_exception_ptr(UrlError(code)))) << code;
    EXPECT_FALSE(OpenAIService::isRetryable(std::make_exception_ptr(TranscriptionError::transcriptionFailed("x"))));
}

TEST_F(OpenAIServiceTest, TranslationSendsThePromptAndReturnsTheContentUntrimmed)
{
    // The leading spaces and the trailing newline must survive, so trimming is left to whoever
    // uses the result.
    server.translation = QStringLiteral("  Guten Tag\n");
    const QString result = test::run(service->translate(QStringLiteral("Good day"), QStringLiteral("German"),
                                                        server.openAIKey, std::nullopt));
    EXPECT_EQ(result, QStringLiteral("  Guten Tag\n"));

    const auto requests = server.requests("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + server.openAIKey.toUtf8());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
    // QJsonObject::keys is sorted, so this checks that the body holds exactly these three keys.
    EXPECT_EQ(body.keys(), (QStringList{"messages", "model", "temperature"}));
    EXPECT_EQ(body["model"].toString(), QStringLiteral("gpt-4.1-mini"));
    EXPECT_EQ(body["temperature"].toDouble(), 0.3);
    const QJsonArray messages = body["messages"].toArray();
    ASSERT_EQ(messages.size(), 2);
    // The system message must equal what translationSystemPrompt builds for the target language
    // without context; that function's text is checked on its own in the next test.
    EXPECT_EQ(messages[0].toObject(), (QJsonObject{{"role", "system"},
                                                   {"content", OpenAIService::translationSystemPrompt("German", {})}}));
    EXPECT_EQ(messages[1].toObject(), (QJsonObject{{"role", "user"}, {"content", "Good day"}}));
}

TEST_F(OpenAIServiceTest, SystemPromptTexts)
{
    const QString base = QStringLiteral(
        "You are an expert translator and language specialist. Your task is to provide a high-quality, natural "
        "translation to French.\n\nInstructions:\n- Translate the meaning and intent, not word-for-word\n- Use proper "
        "grammar, correct gender agreements, and natural sentence structure for French\n- Ensure perfect spelling and "
        "punctuation in French\n- Adapt idioms, expressions, and cultural references to sound natural in French\n- "
        "Maintain the original tone (formal, casual, technical, etc.)\n- If the text contains errors or is unclear, "
        "interpret the intended meaning intelligently\n- Output ONLY the translated text, nothing else");
    const QString plain = base + QStringLiteral("\n\nYour goal is to make it sound like a native French speaker wrote it originally.");
    EXPECT_EQ(OpenAIService::translationSystemPrompt("French", std::nullopt), plain);
    // Whitespace-only and empty contexts count as no context and add only the closing sentence.
    EXPECT_EQ(OpenAIService::translationSystemPrompt("French", QStringLiteral(" \n\t ")), plain);
    EXPECT_EQ(OpenAIService::translationSystemPrompt("French", QStringLiteral("")), plain);

    // A non-blank context is inserted as given, keeping its leading space and trailing newline,
    // which is why three newlines come before "Apply".
    const QString context = QStringLiteral(" I am a nurse.\n");
    EXPECT_EQ(OpenAIService::translationSystemPrompt("French", context),
              base
                  + QStringLiteral(
                      "\n\nIMPORTANT - User Context:\nThe user has provided the following information about themselves:\n"
                      " I am a nurse.\n\n\nApply this context intelligently to the translation:\n- Adapt terminology "
                      "and vocabulary to match their profession and domain\n- Match their preferred writing style "
                      "(formal, casual, technical, etc.)\n- Use language patterns that align with how they typically "
                      "write and communicate\n- Ensure the translation feels natural for this specific user, not "
                      "generic\n- Consider their profession when choosing equivalent terms and expressions\n\nYour goal "
                      "is to make the translation sound like THIS SPECIFIC USER wrote it naturally in French."));
}

TEST_F(OpenAIServiceTest, TranslationFailures)
{
    struct Case {
        test::StubReply reply;
        QString description;
    };
    // An empty choices array is a transcription failure, a 401 passes its body text through, and a
    // message without content is a DecodingError.
    const Case cases[] = {
        {test::StubReply::json(200, R"({"choices":[]})"), QStringLiteral("Transcription failed: No translation returned")},
        {test::StubReply::text(401, "bad key"), QStringLiteral("Transcription failed: bad key")},
        {test::StubReply::json(200, R"({"choices":[{"message":{}}]})"), DecodingError({}).localizedDescription()},
    };
    for (const Case& c : cases) {
        server.enqueue("/v1/chat/completions", c.reply);
        EXPECT_EQ(describeException(failureOf(service->translate("hi", "German", server.openAIKey, std::nullopt))),
                  c.description);
    }
}

TEST_F(OpenAIServiceTest, TheKeyNeverReachesTheLog)
{
    // One call fails with a 401, one transcription succeeds, and one translation carries a
    // context, so failure, success and translation all log; no logged line may contain the key.
    server.enqueue("/v1/audio/transcriptions", test::StubReply::text(401, "Incorrect API key provided"));
    test::failureOf(service->transcribe(writeFile("a.m4a", "x"), server.openAIKey, QStringLiteral("en")));
    test::run(service->transcribe(writeFile("a.m4a", "x"), server.openAIKey, std::nullopt));
    test::run(service->translate("hi", "German", server.openAIKey, QStringLiteral("ctx")));
    const QString recent = Logger::shared().recentLogs(60);
    EXPECT_TRUE(recent.contains(QStringLiteral("✅ Transcription succeeded on attempt 1")));
    EXPECT_FALSE(recent.contains(server.openAIKey));
}

TEST_F(OpenAIServiceTest, BrokenAnswersFailCleanly)
{
    // The explicit length of 43 keeps the NUL and the bytes after it: 17 for the status line, 19
    // for the header, 2 for the blank line and 5 for the body.
    const QByteArray binaryBody("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n\xff\xfe\x00\x01\x02", 43);
    const QByteArray answers[] = {
        "garbage that is not HTTP\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":", // cut off mid-body
        binaryBody,
    };
    // The answers are a non-HTTP reply, a body shorter than its Content-Length, and a binary body;
    // each must surface as an Error.
    for (const QByteArray& raw : answers) {
        // Every answer is broken (Qt itself may resend on a fresh connection).
        server.setHandler("/v1/audio/transcriptions", [&](const test::RecordedRequest&) { return test::StubReply::rawBytes(raw); });
        const auto error = failureOf(service->transcribe(writeFile("a.m4a", "x"), server.openAIKey, std::nullopt));
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), Error) << raw.toStdString();
    }
}

namespace {

// A server of one's own, as a faster-whisper server answers: OpenAI's paths, the model names it
// serves, no key needed, and OpenAI's error body for what it refuses.
class CompatibleEndpointTest : public OpenAIServiceTest {
protected:
    // The handler accepts only a model part holding exactly the trimmed name, so the padded name
    // stored below must be trimmed by the service; any other model gets a 404 with an OpenAI-style
    // error body.
    CompatibleEndpointTest()
    {
        ownServer.setHandler("/v1/audio/transcriptions", [](const test::RecordedRequest& request) {
            if (!request.body.contains("name=\"model\"\r\n\r\nSystran/faster-whisper-small\r\n"))
                return test::StubReply::json(404, R"({"error":{"message":"Model not found","type":"invalid_request_error","code":"model_not_found"}})");
            return test::StubReply::json(200, R"({"text":" Hello from the local server."})");
        });
        ownServer.setHandler("/v1/chat/completions", [](const test::RecordedRequest&) {
            return test::StubReply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"Hallo"}}]})");
        });
        // Although the base constructor has already built the service, these settings take effect
        // because the store is read on each request.
        preferences.setString(OpenAIEndpointSettings::endpointKey, ownServer.baseUrl().toString());
        preferences.setString(OpenAIEndpointSettings::transcriptionModelKey, QStringLiteral(" Systran/faster-whisper-small "));
        preferences.setString(OpenAIEndpointSettings::translationModelKey, QStringLiteral("llama3"));
    }

    test::StubHttpServer ownServer;
};

} // namespace

TEST_F(CompatibleEndpointTest, RequestsGoToTheEndpointWithItsModelsAndNoEmptyKey)
{
    const QByteArray audio = "audio bytes";
    const QUrl file = writeFile(QStringLiteral("clip.m4a"), audio);
    // A bare URL, a trailing slash, and a /v1 suffix with or without a slash must all reach the
    // same /v1/audio/transcriptions path.
    for (const QString& suffix : {QString(), QStringLiteral("/"), QStringLiteral("/v1"), QStringLiteral("/v1/")}) {
        ownServer.clearRequests();
        preferences.setString(OpenAIEndpointSettings::endpointKey, ownServer.baseUrl().toString() + suffix);
        // With an empty key, the test requires that no Authorization header is sent at all.
        const TranscriptionOutcome outcome = test::run(service->transcribe(file, QString(), QStringLiteral("en"), {},
                                                                           QStringLiteral("Tolvane")));
        EXPECT_EQ(outcome.text, QStringLiteral(" Hello from the local server.")) << suffix.toStdString();
        // The local server's JSON has no duration, so the outcome has none.
        EXPECT_EQ(outcome.duration, std::nullopt);
        const auto requests = ownServer.requests("/v1/audio/transcriptions");
        ASSERT_EQ(requests.size(), 1) << suffix.toStdString();
        EXPECT_FALSE(requests[0].hasHeader("Authorization"));
        EXPECT_EQ(requests[0].body, expectedTranscriptionBody(boundaryOf(requests[0]), "en", "clip.m4a", audio, "Tolvane",
                                                              "Systran/faster-whisper-small"));
    }
    // A given key is still sent as a bearer token to the own server, and the translation model
    // comes from preferences.
    EXPECT_EQ(test::run(service->translate(QStringLiteral("Hi"), QStringLiteral("German"), QStringLiteral("sk-own"),
                                           std::nullopt)),
              QStringLiteral("Hallo"));
    const auto chat = ownServer.requests("/v1/chat/completions");
    ASSERT_EQ(chat.size(), 1);
    EXPECT_EQ(chat[0].header("Authorization"), "Bearer sk-own");
    EXPECT_EQ(QJsonDocument::fromJson(chat[0].body).object()["model"].toString(), QStringLiteral("llama3"));
    EXPECT_EQ(server.requests().size(), 0); // OpenAI itself heard nothing
}

TEST_F(CompatibleEndpointTest, ItsErrorsAndRefusedAddressesFailClearly)
{
    const QUrl file = writeFile(QStringLiteral("clip.m4a"), "x");
    // "whisper-9" fails the handler's model check, so the message from the 404 body must appear in
    // the error description.
    preferences.setString(OpenAIEndpointSettings::transcriptionModelKey, QStringLiteral("whisper-9"));
    const auto refusal = as<TranscriptionError>(failureOf(service->transcribe(file, QString(), std::nullopt)));
    EXPECT_EQ(refusal.kind(), TranscriptionError::Kind::transcriptionFailed);
    EXPECT_TRUE(refusal.localizedDescription().contains(QStringLiteral("Model not found"))) << refusal.what();
    EXPECT_EQ(ownServer.requestCount("/v1/audio/transcriptions"), 1); // an answer is not retried

    // Plain http off this machine is refused before anything is sent; a remote server wants a key.
    preferences.setString(OpenAIEndpointSettings::endpointKey, QStringLiteral("http://192.0.2.7:8000"));
    // The endpoint is refused before sending, for translate as well as transcribe.
    EXPECT_EQ(describeException(failureOf(service->transcribe(file, server.openAIKey, std::nullopt))),
              EndpointSettingError(QStringLiteral("http://192.0.2.7:8000")).localizedDescription());
    EXPECT_TRUE(test::errorAs<EndpointSettingError>(failureOf(service->translate("hi", "German", server.openAIKey, {}))));
    // An https endpoint on another host is allowed but needs a key, so an empty key gives
    // noApiKey.
    preferences.setString(OpenAIEndpointSettings::endpointKey, QStringLiteral("https://speech.example.test"));
    EXPECT_EQ(as<TranscriptionError>(failureOf(service->transcribe(file, QString(), std::nullopt))).kind(),
              TranscriptionError::Kind::noApiKey);
    EXPECT_EQ(endpointProblem(QStringLiteral("http://192.0.2.7:8000")).has_value(), true);
    // Accepted: blank text, https with a path, and plain http to loopback by name or by IPv6
    // address.
    for (const char* fine : {"", "  ", "https://speech.example.test/v1", "http://localhost:8000", "http://[::1]:9000/v1"})
        EXPECT_EQ(endpointProblem(QString::fromUtf8(fine)), std::nullopt) << fine;
    // Rejected: another scheme, no scheme, plain http to a remote host, https with no host, and a
    // query string.
    for (const char* bad : {"ftp://localhost", "localhost:8000", "http://example.com", "https://", "https://host/?q=1"})
        EXPECT_TRUE(endpointProblem(QString::fromUtf8(bad)).has_value()) << bad;
    // None of the refused calls reached either server.
    EXPECT_EQ(ownServer.requestCount("/v1/audio/transcriptions"), 1);
    EXPECT_EQ(server.requests().size(), 0);
}
