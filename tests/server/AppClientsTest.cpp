// The app's own session and service API client against a real tolvane-server on 127.0.0.1.
#include "ServerTestFixture.h"

#include "core/UrlError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QUrlQuery>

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
        const BrowserSignIn signIn = signInWithBrowser(app->browser, app->session->beginSignIn(), email, testPassword);
        ASSERT_EQ(signIn.form.status, 200) << signIn.form.error.toStdString();
        ASSERT_EQ(signIn.submitted.status, 303) << signIn.submitted.body.toStdString();
        ASSERT_TRUE(app->session->handleCallbackUrl(signIn.location)) << signIn.location.toString().toStdString();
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
    // The kernels were chosen, and the matrix library opened, before the recognizer's threads ran.
    EXPECT_TRUE(server->output().contains(QStringLiteral("speech kernels: "))) << server->output().toStdString();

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
    run(app->session->validAccessToken(true)); // the first token's successor is used up too
    EXPECT_NE(app->storedToken(SessionManager::refreshTokenAccount), secondRefresh);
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
    EXPECT_EQ(signInWithBrowser(otherBrowser, app->session->beginSignIn(), email, testPassword).submitted.status, 401);
    EXPECT_EQ(signInWithBrowser(otherBrowser, app->session->beginSignIn(), email, newPassword).submitted.status, 303);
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
    EXPECT_EQ(signInWithBrowser(browser, app->session->beginSignIn(), email, testPassword).submitted.status, 401);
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
        const BrowserSignIn signIn = signInWithBrowser(app->browser, app->session->beginSignIn(), email, testPassword);
        ASSERT_TRUE(app->session->handleCallbackUrl(signIn.location)) << signIn.submitted.body.toStdString();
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

// A renewal whose answer was lost is tried again with the same refresh token: within the grace
// period it gets the same successor; later, reuse ends the session as ever.
class RenewalGraceTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        server = std::make_unique<ServerProcess>(
            QMap<QString, QString>{{QStringLiteral("renewal_grace_seconds"), QStringLiteral("2")}}, databaseFor(GetParam()));
        ASSERT_FALSE(HasFailure());
        const QString email = uniqueEmail(QStringLiteral("erin"));
        ASSERT_EQ(server->addUser(email, testPassword), 0);
        ASSERT_TRUE(server->start()) << server->output().toStdString();
        QNetworkAccessManager browser;
        const QUrl callback = signInWithBrowser(browser, url("/account/signin?redirect=/account/app-auth"), email,
                                                testPassword).location;
        firstRefresh = QUrlQuery(callback).queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
        ASSERT_FALSE(firstRefresh.isEmpty());
    }

    QUrl url(const char* path) const { return QUrl(server->baseUrl().toString() + QLatin1String(path)); }

    // Sends renewals of `refreshToken` all at once; their answers.
    QList<HttpResult> renew(const QString& refreshToken, int times = 1)
    {
        QNetworkRequest request(url("/auth/v1/token?grant_type=refresh_token"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("apikey", ServerProcess::authKey.toUtf8());
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), refreshToken}}).toJson();
        QList<QNetworkReply*> replies;
        for (int i = 0; i < times; ++i)
            replies << network.post(request, body);
        waitUntil([&] { return std::all_of(replies.begin(), replies.end(), [](QNetworkReply* r) { return r->isFinished(); }); },
                  30s);
        QList<HttpResult> results;
        for (QNetworkReply* reply : replies) {
            results << HttpResult{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
            reply->deleteLater();
        }
        return results;
    }

    static QString field(const HttpResult& result, const char* name)
    {
        return QJsonDocument::fromJson(result.body).object().value(QLatin1String(name)).toString();
    }

    int apiStatus(const QString& accessToken)
    {
        return httpExchange(network, "POST", url("/api/translate"),
                            {{"Authorization", "Bearer " + accessToken.toUtf8()}, {"Content-Type", "application/json"}},
                            R"({"text": "hi", "targetLanguage": "German"})")
            .status;
    }

    std::unique_ptr<ServerProcess> server;
    QNetworkAccessManager network;
    QString firstRefresh;
};

TEST_P(RenewalGraceTest, ARetriedRenewalGetsTheSameSuccessorWithinTheGracePeriodOnly)
{
    const HttpResult renewed = renew(firstRefresh).value(0);
    ASSERT_EQ(renewed.status, 200) << renewed.body.toStdString();
    const QString secondRefresh = field(renewed, "refresh_token");

    // The answer was lost; the app tries again with the token it still holds.
    const HttpResult retried = renew(firstRefresh).value(0);
    ASSERT_EQ(retried.status, 200) << retried.body.toStdString();
    EXPECT_EQ(field(retried, "refresh_token"), secondRefresh);
    EXPECT_NE(apiStatus(field(retried, "access_token")), 401) << "the retry's access token is good";

    // Two renewals of one token at once: both answered with the same successor.
    const QList<HttpResult> both = renew(secondRefresh, 2);
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(both[0].status, 200) << both[0].body.toStdString();
    EXPECT_EQ(both[1].status, 200) << both[1].body.toStdString();
    const QString thirdRefresh = field(both[0], "refresh_token");
    EXPECT_FALSE(thirdRefresh.isEmpty());
    EXPECT_EQ(field(both[1], "refresh_token"), thirdRefresh);

    // Once the successor is used, the old token is no retry any more: reuse ends the session.
    const HttpResult fourth = renew(thirdRefresh).value(0);
    ASSERT_EQ(fourth.status, 200);
    EXPECT_EQ(renew(secondRefresh).value(0).status, 400);
    EXPECT_EQ(renew(field(fourth, "refresh_token")).value(0).status, 400) << "the session ended";
    EXPECT_EQ(apiStatus(field(fourth, "access_token")), 401);
}

TEST_P(RenewalGraceTest, ReuseAfterTheGracePeriodEndsTheSession)
{
    const HttpResult renewed = renew(firstRefresh).value(0);
    ASSERT_EQ(renewed.status, 200) << renewed.body.toStdString();
    processEventsFor(3500ms); // past the 2 s of grace, counted in whole seconds
    const HttpResult late = renew(firstRefresh).value(0);
    EXPECT_EQ(late.status, 400);
    EXPECT_FALSE(late.body.contains("access_token"));
    EXPECT_EQ(renew(field(renewed, "refresh_token")).value(0).status, 400) << "the session ended";
    EXPECT_EQ(apiStatus(field(renewed, "access_token")), 401);
}

INSTANTIATE_TEST_SUITE_P(Stores, RenewalGraceTest, ::testing::Values(Backend::sqlite, Backend::postgres), backendName);

// The sign-in callback is a URL any program or web page can open: only the one that ends a
// sign-in this app started, carrying its state, signs it in.
TEST(SignInCallbackTest, OnlyTheCallbackOfTheAppsOwnSignInIsTaken)
{
    ServerProcess server;
    const QString victim = uniqueEmail(QStringLiteral("victim"));
    const QString attacker = uniqueEmail(QStringLiteral("mallory"));
    ASSERT_EQ(server.addUser(victim, testPassword), 0);
    ASSERT_EQ(server.addUser(attacker, testPassword), 0);
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    AppSide app(server.baseUrl(), server.baseUrl());
    QDateTime clock = QDateTime::currentDateTimeUtc();
    app.session->setTiming(Timing{0.05, [&clock] { return clock; }});
    const QUrl plainSignIn(server.baseUrl().toString() + QStringLiteral("/account/signin?redirect=/account/app-auth"));

    // The attacker signs in to an account of theirs and hands the app the callback (login CSRF).
    QNetworkAccessManager attackersBrowser;
    const QUrl forged = signInWithBrowser(attackersBrowser, plainSignIn, attacker, testPassword).location;
    ASSERT_EQ(forged.scheme(), QStringLiteral("tolvane"));
    EXPECT_FALSE(QUrlQuery(forged).hasQueryItem(QStringLiteral("state")));
    test::LogCapture log;
    EXPECT_FALSE(app.session->handleCallbackUrl(forged)) << "no sign-in was started";
    EXPECT_TRUE(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Auth callback ignored")));

    // The user starts a sign-in; callbacks with another state or unusable tokens are still refused.
    const QUrl page = app.session->beginSignIn();
    const QString state = QUrlQuery(page).queryItemValue(QStringLiteral("state"));
    EXPECT_GE(state.size(), 32);
    const auto withQuery = [](QUrl url, const QList<QPair<QString, QString>>& items) {
        QUrlQuery query(url);
        for (const auto& [name, value] : items) {
            query.removeAllQueryItems(name);
            query.addQueryItem(name, value);
        }
        url.setQuery(query);
        return url;
    };
    const QString expired = makeJwtExpiringIn(-60, attacker);
    for (const QUrl& url : {withQuery(forged, {{QStringLiteral("state"), QStringLiteral("guessed")}}),
                            withQuery(forged, {{QStringLiteral("state"), state}, {QStringLiteral("access_token"), QStringLiteral("abc")}}),
                            withQuery(forged, {{QStringLiteral("state"), state}, {QStringLiteral("access_token"), expired}})})
        EXPECT_FALSE(app.session->handleCallbackUrl(url)) << url.toString().toStdString();
    EXPECT_FALSE(app.session->isSignedIn());
    EXPECT_TRUE(app.storedToken(SessionManager::refreshTokenAccount).isEmpty());

    // The server hands the state through the sign-in form into the callback, which is taken once.
    const BrowserSignIn signIn = signInWithBrowser(app.browser, page, victim, testPassword);
    EXPECT_EQ(QUrlQuery(signIn.location).queryItemValue(QStringLiteral("state")), state);
    EXPECT_TRUE(app.session->handleCallbackUrl(signIn.location)) << signIn.location.toString().toStdString();
    EXPECT_EQ(app.session->userEmail(), victim.toLower());
    EXPECT_FALSE(app.session->handleCallbackUrl(forged)) << "the sign-in is over";
    EXPECT_FALSE(app.session->handleCallbackUrl(signIn.location)) << "a callback is taken once";
    EXPECT_EQ(app.session->userEmail(), victim.toLower());

    // Already signed in to the site, the browser confirms on the app-auth page; the state goes along.
    const QUrl again = app.session->beginSignIn();
    const QString secondState = QUrlQuery(again).queryItemValue(QStringLiteral("state"));
    EXPECT_NE(secondState, state);
    QUrl appAuth(server.baseUrl().toString() + QStringLiteral("/account/app-auth"));
    appAuth.setQuery(QStringLiteral("state=") + secondState);
    const HttpResult confirm = httpExchange(app.browser, "GET", appAuth);
    ASSERT_EQ(confirm.status, 200) << confirm.body.toStdString();
    const HttpResult confirmed =
        httpExchange(app.browser, "POST", QUrl(server.baseUrl().toString() + QStringLiteral("/account/app-auth")),
                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "csrf=" + QUrl::toPercentEncoding(hiddenField(confirm.body, QStringLiteral("csrf")))
                         + "&state=" + QUrl::toPercentEncoding(hiddenField(confirm.body, QStringLiteral("state"))));
    const QUrl callback(QString::fromUtf8(confirmed.headers.value("location")));
    EXPECT_EQ(QUrlQuery(callback).queryItemValue(QStringLiteral("state")), secondState);

    // A pending state lasts ten minutes.
    clock = clock.addSecs(11 * 60);
    EXPECT_FALSE(app.session->handleCallbackUrl(callback)) << "the sign-in was started too long ago";

    // A server that sends no state: its callback is taken only while a sign-in is pending.
    app.session->beginSignIn();
    const QUrl stateless = signInWithBrowser(attackersBrowser, plainSignIn, victim, testPassword).location;
    EXPECT_TRUE(app.session->handleCallbackUrl(stateless)) << stateless.toString().toStdString();
}

} // namespace
