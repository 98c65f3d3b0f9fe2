// The app's own session and service API client against a real tolvane-server on 127.0.0.1.
#include "ServerTestFixture.h"

#include "core/UrlError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

class AppClientsTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
        server = std::make_unique<ServerProcess>(
            QMap<QString, QString>{{QStringLiteral("model"), QString::fromStdString(model)},
                                   {QStringLiteral("translation_url"), upstream.url()},
                                   {QStringLiteral("translation_model"), QStringLiteral("test-model")},
                                   {QStringLiteral("translation_api_key"), QStringLiteral("sk-upstream-test")}},
            databaseFor(GetParam()));
        ASSERT_FALSE(HasFailure());
        email = uniqueEmail(QStringLiteral("alice"));
        ASSERT_EQ(server->addUser(email, testPassword), 0);
        ASSERT_TRUE(server->start()) << server->output().toStdString();
        app = std::make_unique<AppSide>(server->baseUrl(), server->baseUrl());
    }

    // Signs the app in through the web page and hands the callback to the session.
    void signIn()
    {
        const BrowserSignIn signIn = signInWithBrowser(app->browser, app->session->signInPageUrl(), email, testPassword);
        ASSERT_EQ(signIn.form.status, 200) << signIn.form.error.toStdString();
        ASSERT_EQ(signIn.submitted.status, 303) << signIn.submitted.body.toStdString();
        ASSERT_TRUE(app->deliverCallback(signIn.location)) << signIn.location.toString().toStdString();
    }

    TranslationUpstreamStub upstream;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<AppSide> app;
    QString email;
};

TEST_P(AppClientsTest, SignInTranscribeAndTranslate)
{
    signIn();
    EXPECT_TRUE(app->session->isSignedIn());
    EXPECT_EQ(app->session->userEmail(), email.toLower());

    const QString speech = makeSpeechFile(app->dir.path(), QStringLiteral("The quick brown fox jumps over the lazy dog."));
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng or ffmpeg failed";
    const TranscribeResponse transcript =
        run(app->client->transcribe(QUrl::fromLocalFile(speech), QStringLiteral("en"), std::nullopt));
    const QString text = transcript.text.toLower();
    for (const char* word : {"quick", "brown", "fox", "dog"})
        EXPECT_TRUE(text.contains(QLatin1String(word))) << text.toStdString();
    EXPECT_EQ(transcript.language, QStringLiteral("en"));
    ASSERT_TRUE(transcript.duration.has_value());
    EXPECT_NEAR(*transcript.duration, 3.4, 1.0);
    ASSERT_TRUE(transcript.request.has_value());
    EXPECT_EQ(transcript.request->language, QStringLiteral("en"));
    EXPECT_EQ(transcript.request->deviceId, app->client->deviceId());
    EXPECT_EQ(transcript.request->fileSizeKB, QFileInfo(speech).size() / 1024);
    EXPECT_TRUE(QDir(server->uploadsDir()).isEmpty()) << "uploads are removed once transcribed";

    const TranslateResponse translated = run(app->client->translateResponse(
        QStringLiteral("Good morning"), QStringLiteral("German"), QStringLiteral("I work in a bakery.")));
    EXPECT_EQ(translated.translatedText, QStringLiteral("[de] Good morning"));
    EXPECT_EQ(translated.targetLanguage, QStringLiteral("German"));
    ASSERT_TRUE(translated.request.has_value());
    EXPECT_EQ(translated.request->textLen, 12);
    EXPECT_EQ(translated.request->personalizationApplied, true);

    const auto upstreamRequests = upstream.server.requests("/v1/chat/completions");
    ASSERT_EQ(upstreamRequests.size(), 1);
    EXPECT_EQ(upstreamRequests.front().header("Authorization"), "Bearer sk-upstream-test");
    const QJsonObject sent = QJsonDocument::fromJson(upstreamRequests.front().body).object();
    EXPECT_EQ(sent.value(QStringLiteral("model")).toString(), QStringLiteral("test-model"));
    const QString system = sent.value(QStringLiteral("messages")).toArray().first().toObject().value(QStringLiteral("content")).toString();
    EXPECT_TRUE(system.contains(QStringLiteral("German")) && system.contains(QStringLiteral("bakery"))) << system.toStdString();
}

TEST_P(AppClientsTest, RenewalRotatesAndReusingAnOldRefreshTokenEndsTheSession)
{
    signIn();
    const QString firstRefresh = app->storedToken(SessionManager::refreshTokenAccount);
    const QString firstAccess = app->storedToken(SessionManager::accessTokenAccount);

    const QString renewed = run(app->session->validAccessToken(true));
    const QString secondRefresh = app->storedToken(SessionManager::refreshTokenAccount);
    EXPECT_NE(renewed, firstAccess);
    EXPECT_NE(secondRefresh, firstRefresh);
    EXPECT_EQ(run(app->client->translate(QStringLiteral("one"), QStringLiteral("German"), std::nullopt)),
              QStringLiteral("[de] one"));

    // Someone replays the first refresh token: refused, and the whole session ends with it.
    QNetworkAccessManager attacker;
    const HttpResult replay = httpExchange(
        attacker, "POST", QUrl(server->baseUrl().toString() + QStringLiteral("/auth/v1/token?grant_type=refresh_token")),
        {{"Content-Type", "application/json"}, {"apikey", ServerProcess::authKey.toUtf8()}},
        QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), firstRefresh}}).toJson());
    EXPECT_EQ(replay.status, 400);
    EXPECT_FALSE(replay.body.contains("access_token"));

    // The app's current access token and its rotated refresh token are dead too: the API answers 401,
    // the renewal is rejected, and the app signs out.
    const std::exception_ptr failure = failureOf(app->client->translate(QStringLiteral("two"), QStringLiteral("German"), std::nullopt));
    EXPECT_EQ(apiErrorKind(failure), TolvaneAPIError::Kind::unauthorized) << describeException(failure).toStdString();
    EXPECT_FALSE(app->session->isSignedIn());
    EXPECT_EQ(upstream.server.requestCount("/v1/chat/completions"), 1);
}

TEST_P(AppClientsTest, SignOutEverywhereEndsTheAppsSession)
{
    signIn();
    EXPECT_EQ(run(app->client->translate(QStringLiteral("before"), QStringLiteral("German"), std::nullopt)),
              QStringLiteral("[de] before"));

    // The browser that signed in still has its cookie; the account page signs out everywhere.
    const QUrl accountPage(server->baseUrl().toString() + QStringLiteral("/account"));
    const HttpResult page = httpExchange(app->browser, "GET", accountPage);
    ASSERT_EQ(page.status, 200) << page.body.toStdString();
    EXPECT_TRUE(page.body.contains(email.toLower().toUtf8()));
    const QByteArray form = "csrf=" + QUrl::toPercentEncoding(hiddenField(page.body, QStringLiteral("csrf")));
    const HttpResult signOut = httpExchange(app->browser, "POST",
                                            QUrl(server->baseUrl().toString() + QStringLiteral("/account/signout-everywhere")),
                                            {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
    EXPECT_EQ(signOut.status, 303);
    EXPECT_EQ(httpExchange(app->browser, "GET", accountPage).status, 303) << "the browser is signed out too";

    const std::exception_ptr failure =
        failureOf(app->client->translate(QStringLiteral("after"), QStringLiteral("German"), std::nullopt));
    EXPECT_EQ(apiErrorKind(failure), TolvaneAPIError::Kind::unauthorized) << describeException(failure).toStdString();
    EXPECT_FALSE(app->session->isSignedIn());
}

TEST_P(AppClientsTest, ChangingThePasswordEndsOtherSessions)
{
    signIn();
    const QUrl accountPage(server->baseUrl().toString() + QStringLiteral("/account"));
    const QUrl passwordForm(server->baseUrl().toString() + QStringLiteral("/account/password"));
    const QByteArray csrf =
        QUrl::toPercentEncoding(hiddenField(httpExchange(app->browser, "GET", accountPage).body, QStringLiteral("csrf")));
    const auto change = [&](const QString& current, const QString& replacement, const QString& confirmation) {
        return httpExchange(app->browser, "POST", passwordForm, {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "csrf=" + csrf + "&current_password=" + QUrl::toPercentEncoding(current)
                                + "&new_password=" + QUrl::toPercentEncoding(replacement)
                                + "&confirm_password=" + QUrl::toPercentEncoding(confirmation));
    };
    const QString newPassword = QStringLiteral("a new password + symbols");
    EXPECT_EQ(change(QStringLiteral("not it"), newPassword, newPassword).status, 401);
    EXPECT_EQ(change(testPassword, newPassword, QStringLiteral("typo")).status, 400);
    EXPECT_EQ(change(testPassword, QStringLiteral("short"), QStringLiteral("short")).status, 400);
    const HttpResult changed = change(testPassword, newPassword, newPassword);
    EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_EQ(httpExchange(app->browser, "GET", accountPage).status, 200) << "the browser that changed it stays in";

    const std::exception_ptr failure =
        failureOf(app->client->translate(QStringLiteral("hi"), QStringLiteral("German"), std::nullopt));
    EXPECT_EQ(apiErrorKind(failure), TolvaneAPIError::Kind::unauthorized) << describeException(failure).toStdString();
    QNetworkAccessManager otherBrowser;
    EXPECT_EQ(signInWithBrowser(otherBrowser, app->session->signInPageUrl(), email, testPassword).submitted.status, 401);
    EXPECT_EQ(signInWithBrowser(otherBrowser, app->session->signInPageUrl(), email, newPassword).submitted.status, 303);
}

TEST_P(AppClientsTest, DisablingAUserEndsItsSessionsAndSignIns)
{
    signIn();
    QString listing;
    EXPECT_EQ(server->userCommand({QStringLiteral("disable"), email.toUpper()}), 0);
    EXPECT_EQ(server->userCommand({QStringLiteral("list")}, {}, &listing), 0);
    EXPECT_TRUE(listing.contains(email.toLower() + QStringLiteral("\tdisabled"))) << listing.toStdString();
    EXPECT_NE(server->userCommand({QStringLiteral("disable"), QStringLiteral("nobody@example.com")}), 0);

    const std::exception_ptr failure =
        failureOf(app->client->translate(QStringLiteral("hi"), QStringLiteral("German"), std::nullopt));
    EXPECT_EQ(apiErrorKind(failure), TolvaneAPIError::Kind::unauthorized) << describeException(failure).toStdString();
    EXPECT_FALSE(app->session->isSignedIn());
    QNetworkAccessManager browser;
    EXPECT_EQ(signInWithBrowser(browser, app->session->signInPageUrl(), email, testPassword).submitted.status, 401);
}

TEST_P(AppClientsTest, OversizedRecordingIsRefusedWithTheServersMessage)
{
    signIn();
    const QString path = app->dir.filePath(QStringLiteral("long.m4a"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(26 * 1024 * 1024, 'x')); // over the default 25 MB limit
    file.close();
    const std::exception_ptr failure = failureOf(app->client->transcribe(QUrl::fromLocalFile(path), std::nullopt, 60.0));
    EXPECT_EQ(apiErrorKind(failure), TolvaneAPIError::Kind::fileTooLarge) << describeException(failure).toStdString();
    EXPECT_TRUE(describeException(failure).contains(QStringLiteral("25 MB")));
    EXPECT_TRUE(QDir(server->uploadsDir()).isEmpty());
}

TEST_P(AppClientsTest, ACancelledUploadStopsItsTranscriptionOnTheServer)
{
    signIn();
    const QString speech = makeSpeechFile(
        app->dir.path(), QStringLiteral("Please schedule the quarterly review meeting for next Thursday afternoon. Invite the "
                                        "whole design team, book the large room on the third floor, and ask everyone to "
                                        "bring the figures for the last three months so that we can compare them."));
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng or ffmpeg failed";
    // The dictation is cancelled as soon as the server holds the recording.
    CancellationSource source;
    const CancelWhen cancelOnArrival(source, [&] { return !QDir(server->uploadsDir()).isEmpty(QDir::Files); });
    const std::exception_ptr failure =
        failureOf(app->client->transcribe(QUrl::fromLocalFile(speech), QStringLiteral("en"), std::nullopt, source.token()));
    const std::optional<UrlError> error = errorAs<UrlError>(failure);
    ASSERT_TRUE(error) << (failure ? describeException(failure).toStdString() : "it succeeded");
    EXPECT_EQ(error->code(), UrlError::cancelled);

    EXPECT_TRUE(waitUntil([&] { return server->output().contains(QStringLiteral("client gone, transcription stopped")); }, 30s))
        << server->output().toStdString();
    EXPECT_FALSE(server->output().contains(QStringLiteral("s of audio in"))) << "the transcription ran to its end";
    EXPECT_TRUE(waitUntil([&] { return QDir(server->uploadsDir()).isEmpty(QDir::Files); }));
}

INSTANTIATE_TEST_SUITE_P(Stores, AppClientsTest, ::testing::Values(Backend::sqlite, Backend::postgres), backendName);

// Short-lived access tokens on a server without a model: the session path of an expired token.
class ExpiringTokensTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        server = std::make_unique<ServerProcess>(
            QMap<QString, QString>{{QStringLiteral("translation_url"), upstream.url()},
                                   // "exp" counts whole seconds from the second of issue, so a token
                                   // lives between one and two seconds: never less than a retry needs.
                                   {QStringLiteral("access_token_seconds"), QStringLiteral("2")},
                                   {QStringLiteral("translations_per_minute"), QStringLiteral("3")}},
            databaseFor(GetParam()));
        ASSERT_FALSE(HasFailure());
        email = uniqueEmail(QStringLiteral("bob"));
        ASSERT_EQ(server->addUser(email, testPassword), 0);
        ASSERT_TRUE(server->start()) << server->output().toStdString();
        app = std::make_unique<AppSide>(server->baseUrl(), server->baseUrl());
        const BrowserSignIn signIn = signInWithBrowser(app->browser, app->session->signInPageUrl(), email, testPassword);
        ASSERT_TRUE(app->deliverCallback(signIn.location)) << signIn.submitted.body.toStdString();
    }

    TranslationUpstreamStub upstream;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<AppSide> app;
    QString email;
};

TEST_P(ExpiringTokensTest, ExpiredTokenIsAnswered401ThenRenewedAndTheRequestRetried)
{
    const QString firstRefresh = app->storedToken(SessionManager::refreshTokenAccount);
    processEventsFor(3100ms); // the access token expires; the app still trusts it right after the callback
    EXPECT_EQ(run(app->client->translate(QStringLiteral("late"), QStringLiteral("German"), std::nullopt)),
              QStringLiteral("[de] late"));
    EXPECT_NE(app->storedToken(SessionManager::refreshTokenAccount), firstRefresh) << "renewed with rotation";
    EXPECT_TRUE(app->session->isSignedIn());
    EXPECT_EQ(upstream.server.requestCount("/v1/chat/completions"), 1) << "the 401 reached no upstream";
}

TEST_P(ExpiringTokensTest, TooManyTranslationsAreRateLimited)
{
    for (int i = 0; i < 3; ++i)
        run(app->client->translate(QStringLiteral("hi"), QStringLiteral("German"), std::nullopt));
    const std::exception_ptr failure =
        failureOf(app->client->translate(QStringLiteral("hi"), QStringLiteral("German"), std::nullopt));
    EXPECT_EQ(apiErrorKind(failure), TolvaneAPIError::Kind::rateLimited) << describeException(failure).toStdString();
    EXPECT_EQ(upstream.server.requestCount("/v1/chat/completions"), 3);
}

INSTANTIATE_TEST_SUITE_P(Stores, ExpiringTokensTest, ::testing::Values(Backend::sqlite, Backend::postgres), backendName);

} // namespace
