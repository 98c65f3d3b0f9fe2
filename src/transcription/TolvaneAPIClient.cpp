/*
 * Talks to the service's own HTTP API for transcription and translation. Requests are built by
 * authorizedRequest, which picks the pinned or the session's base address, fetches a bearer token
 * and adds device headers. send posts them with scaled timeouts, and checkResponse turns non-2xx
 * answers into TolvaneAPIError. transcribe uploads a multipart body and retries server and
 * connectivity failures under retryPolicy, renewing the token once after an unauthorized answer;
 * translateResponse only retries once after a 401. The device id and name are cached on the
 * instance after first use, and the id is also stored in preferences.
 */
#include "transcription/TolvaneAPIClient.h"

#include "account/SessionManager.h"
#include "account/TolvaneAPIError.h"
#include "core/Background.h"
#include "core/FileError.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "core/UrlError.h"
#include "core/SharedInstance.h"
#include "core/TextCounts.h"
#include "platform/MediaDuration.h"
#include "transcription/Multipart.h"
#include "transcription/TranscriptionError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <cmath>

namespace tolvane {

namespace {

// Two timeouts in seconds handed to sendHttpRequest, each first passed through m_timing.scaled.
constexpr double requestTimeoutSeconds = 60;
constexpr double resourceTimeoutSeconds = 180;
const QString transcribePath = QStringLiteral("/api/transcribe");
const QString translatePath = QStringLiteral("/api/translate");

const LogHandle& log() { return Logger::shared().transcriptionLogger; }

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

// An instance installed through SharedInstance wins; otherwise a lazily built static is returned
// that is not pinned and so follows the session's address.
TolvaneAPIClient& TolvaneAPIClient::shared()
{
    if (TolvaneAPIClient* installed = SharedInstance<TolvaneAPIClient>::installed())
        return *installed;
    static TolvaneAPIClient instance(SessionManager::shared(), PreferencesStore::standard());
    return instance;
}

TolvaneAPIClient::TolvaneAPIClient(SessionManager& session, const ServiceConfiguration& configuration,
                                   PreferencesStore& preferences)
    : m_session(session), m_pinnedBaseUrl(configuration.webBaseUrl), m_preferences(preferences)
{
}

TolvaneAPIClient::TolvaneAPIClient(SessionManager& session, PreferencesStore& preferences)
    : m_session(session), m_preferences(preferences)
{
}

TolvaneAPIClient::~TolvaneAPIClient() = default;

QString TolvaneAPIClient::deviceId()
{
    // Resolved once per instance: a stored id is reused, otherwise a new uppercase UUID is
    // generated and written to preferences so later instances read the same id.
    if (!m_deviceId) {
        const QString key = QStringLiteral("TolvaneDeviceId");
        std::optional<QString> stored = m_preferences.stringValue(key);
        if (!stored) {
            stored = newUppercaseUuid();
            m_preferences.setString(key, *stored);
        }
        m_deviceId = stored;
    }
    return *m_deviceId;
}

QString TolvaneAPIClient::deviceName()
{
    if (!m_deviceName) {
        const QString host = QSysInfo::machineHostName();
        // An empty host name falls back to the fixed name "Linux"; the value is cached, so a later
        // host name change is not seen by this instance.
        m_deviceName = host.isEmpty() ? QStringLiteral("Linux") : host;
    }
    return *m_deviceName;
}

QString TolvaneAPIClient::appVersion()
{
    // Not cached: read from the application object on each call, "unknown" when none is set.
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("unknown") : version;
}

QCoro::Task<QNetworkRequest> TolvaneAPIClient::authorizedRequest(QString path, bool forceRefresh)
{
    // A refused or missing address fails before the session is even asked for a token.
    const ServiceAddress& base = m_pinnedBaseUrl ? *m_pinnedBaseUrl : m_session.configuration().webBaseUrl;
    if (!base.isSet())
        throw NoServiceError();
    const QUrl url = base.withPath(path);
    // Callers pass forceRefresh true only when rebuilding a request after the token was rejected.
    const QString token = co_await m_session.validAccessToken(forceRefresh);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // Every request carries the device id, device name and app version headers next to the token.
    request.setRawHeader("x-device-id", deviceId().toUtf8());
    request.setRawHeader("x-device-name", deviceName().toUtf8());
    request.setRawHeader("x-app-version", appVersion().toUtf8());
    co_return request;
}

QCoro::Task<HttpResponse> TolvaneAPIClient::send(const QNetworkRequest& request, const QByteArray& body,
                                                 CancellationToken cancellation)
{
    // Always a POST; both timeouts go through m_timing, which setTiming can replace.
    return sendHttpRequest(m_network.get(), request, "POST", body,
                           {m_timing.scaled(requestTimeoutSeconds), m_timing.scaled(resourceTimeoutSeconds)},
                           std::move(cancellation));
}

void TolvaneAPIClient::checkResponse(const HttpResponse& response)
{
    // A response without a status code is reported as invalidResponse rather than decoded.
    if (!response.status)
        throw TolvaneAPIError::invalidResponse();
    const int status = *response.status;
    if (status >= 200 && status <= 299)
        return;
    APIErrorResponse error;
    try {
        error = APIErrorResponse::decode(response.body);
    } catch (const Error&) {
        throw TolvaneAPIError::serverError(QStringLiteral("HTTP %1").arg(status));
    }
    if (error.code == QLatin1String("UNAUTHORIZED"))
        throw TolvaneAPIError::unauthorized();
    // RATE_LIMITED always maps to a fixed 60, and no headers are read. Unknown codes fall through
    // to serverError with the server's message, which the transcribe loop retries.
    if (error.code == QLatin1String("RATE_LIMITED"))
        throw TolvaneAPIError::rateLimited(60);
    if (error.code == QLatin1String("FILE_TOO_LARGE"))
        throw TolvaneAPIError::fileTooLarge(error.message);
    throw TolvaneAPIError::serverError(error.message);
}

QCoro::Task<TranscribeResponse> TolvaneAPIClient::transcribe(QUrl audioFile, std::optional<QString> languageCode,
                                                            std::optional<double> duration,
                                                            CancellationToken cancellation, QString prompt)
{
    const QString path = audioFile.toLocalFile();
    // Checked first, so a missing or non-local file throws audioFileNotFound even when no service
    // is configured.
    if (path.isEmpty() || !QFileInfo::exists(path))
        throw TranscriptionError::audioFileNotFound();

    // Without a service nothing is read or sent.
    if (!(m_pinnedBaseUrl ? *m_pinnedBaseUrl : m_session.configuration().webBaseUrl).isSet())
        throw NoServiceError();
    // File, duration and token are prepared together and awaited in that order.
    QFuture<QByteArray> fileRead = runInBackground([path] { return readWholeFile(path); });
    std::optional<QFuture<double>> durationLoad;
    // A missing, zero, negative or NaN duration is probed from the file; the negated comparison
    // also catches NaN, since NaN > 0 is false.
    if (!duration || !(*duration > 0))
        durationLoad = loadMediaDuration(path);
    QCoro::Task<QNetworkRequest> requestBuild = authorizedRequest(transcribePath);

    // Each started operation is awaited even after an earlier one failed; only the first failure
    // in file, duration, token order is rethrown.
    std::exception_ptr failure;
    QByteArray fileBytes;
    // Keeps the caller's duration when it is positive; otherwise the probed value replaces it.
    double seconds = duration.value_or(0);
    QNetworkRequest request;
    try {
        fileBytes = co_await fileRead;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (durationLoad)
            seconds = co_await *durationLoad;
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    try {
        request = co_await requestBuild;
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);

    // A new UUID boundary for each call; contentType is kept so it can be set again on a request
    // rebuilt after a token refresh.
    const QString boundary = newUppercaseUuid();
    const QByteArray contentType = "multipart/form-data; boundary=" + boundary.toUtf8();
    request.setRawHeader("Content-Type", contentType);

    log().debug(QStringLiteral("📡 POST /api/transcribe → file=%1KB, duration=%2s, lang=%3")
                    .arg(fileBytes.size() / 1024)
                    .arg(QString::number(seconds, 'f', 1))
                    .arg(languageCode.value_or(QStringLiteral("auto"))));

    MultipartBody multipart(boundary, fileBytes.size() + 500);
    // The file part is always labelled audio/m4a, whatever the file's actual format.
    multipart.addFile(QStringLiteral("file"), QFileInfo(path).fileName(), QStringLiteral("audio/m4a"), fileBytes);
    if (languageCode)
        multipart.addField(QStringLiteral("language"), *languageCode);
    // Sent with two decimals only when positive and finite, for example 12.3456 becomes "12.35";
    // otherwise the field is left out.
    if (seconds > 0 && std::isfinite(seconds))
        multipart.addField(QStringLiteral("duration"), QString::number(seconds, 'f', 2));
    if (!prompt.isEmpty())
        multipart.addField(QStringLiteral("prompt"), prompt);
    // Built once and resent unchanged on every attempt.
    const QByteArray body = multipart.finish();

    // A token renewal uses continue, which skips the delay but still increments attempt, so it
    // uses up one attempt number under retryPolicy; an unauthorized answer on any later attempt is
    // rethrown.
    for (int attempt = 1;; ++attempt) {
        enum class Next { renewToken, retryTransport, retryServer } next;
        try {
            const HttpResponse response = co_await send(request, body, cancellation);
            checkResponse(response);
            TranscribeResponse decoded = TranscribeResponse::decode(response.body);
            if (const auto& echo = decoded.request) {
                log().info(QStringLiteral("📡 Server received: language=%1, duration=%2, fileSize=%3, appVersion=%4")
                               .arg(echo->language.value_or(QStringLiteral("auto")),
                                    echo->duration ? QString::number(*echo->duration, 'f', 1) + QStringLiteral("s")
                                                   : QStringLiteral("?"),
                                    echo->fileSizeKB ? QString::number(*echo->fileSizeKB) + QStringLiteral("KB")
                                                     : QStringLiteral("?"),
                                    echo->appVersion.value_or(QStringLiteral("?"))));
            }
            co_return decoded;
        } catch (const TolvaneAPIError& error) {
            failure = std::current_exception();
            // Only unauthorized on the first attempt renews the token, and serverError (which
            // includes undecodable error bodies and unknown codes) is retried; every other kind
            // propagates at once.
            if (error.kind() == TolvaneAPIError::Kind::unauthorized && attempt == 1)
                next = Next::renewToken;
            else if (error.kind() == TolvaneAPIError::Kind::serverError)
                next = Next::retryServer;
            else
                throw;
        } catch (const UrlError& error) {
            failure = std::current_exception();
            if (!error.isConnectivityFailure())
                throw;
            next = Next::retryTransport;
        }

        // The rebuilt request forces a token refresh and needs Content-Type again, because
        // authorizedRequest returns a request without it.
        if (next == Next::renewToken) {
            log().debug(QStringLiteral("🔄 Transcribe got 401, refreshing token..."));
            request = co_await authorizedRequest(transcribePath, true);
            request.setRawHeader("Content-Type", contentType);
            continue;
        }
        if (next == Next::retryTransport) {
            log().notice(QStringLiteral("⚠️ Transcribe attempt %1/%2 failed: %3")
                             .arg(attempt)
                             .arg(retryPolicy.maxAttempts)
                             .arg(describeException(failure)));
        } else {
            log().notice(QStringLiteral("⚠️ Transcribe attempt %1/%2 server error").arg(attempt).arg(retryPolicy.maxAttempts));
        }
        // When the policy allows no further attempt, this attempt's stored exception is rethrown;
        // otherwise the loop waits delayAfter(attempt) through m_timing before trying again.
        if (!retryPolicy.allowsAttemptAfter(attempt))
            std::rethrow_exception(failure);
        co_await m_timing.sleep(retryPolicy.delayAfter(attempt));
    }
}

// No retry loop here: the HTTP status itself is checked for 401, not the error body, and allows a
// single token refresh before checkResponse decides.
QCoro::Task<TranslateResponse> TolvaneAPIClient::translateResponse(QString text, QString targetLanguage,
                                                                  std::optional<QString> personalizationContext)
{
    log().debug(QStringLiteral("📡 POST /api/translate → lang=%1, textLen=%2, personalized=%3")
                    .arg(targetLanguage)
                    .arg(perceivedCharacterCount(text))
                    .arg(flag(personalizationContext.has_value())));
    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkRequest request = co_await authorizedRequest(translatePath);
    request.setRawHeader("Content-Type", "application/json");
    QJsonObject payload{{QStringLiteral("text"), text}, {QStringLiteral("targetLanguage"), targetLanguage}};
    // An empty context is treated like none and left out of the JSON.
    if (personalizationContext && !personalizationContext->isEmpty())
        payload.insert(QStringLiteral("personalizationContext"), *personalizationContext);
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);

    HttpResponse response = co_await send(request, body);
    if (response.status == 401) {
        log().debug(QStringLiteral("🔄 Got 401, refreshing token and retrying..."));
        request = co_await authorizedRequest(translatePath, true);
        request.setRawHeader("Content-Type", "application/json");
        // A second 401 is not retried; checkResponse turns it into whatever its error body maps
        // to.
        response = co_await send(request, body);
    }
    checkResponse(response);
    TranslateResponse decoded = TranslateResponse::decode(response.body);
    // checkResponse has already thrown when the status is missing, so it holds a value here.
    log().debug(QStringLiteral("📡 POST /api/translate → %1 (%2ms) resultLang=%3")
                    .arg(*response.status)
                    .arg(elapsed.elapsed())
                    .arg(decoded.targetLanguage));
    if (const auto& echo = decoded.request) {
        log().info(QStringLiteral("📡 Server received: targetLanguage=%1, textLen=%2, contextProvided=%3, "
                                  "personalizationApplied=%4")
                       .arg(echo->targetLanguage.value_or(QStringLiteral("?")),
                            echo->textLen ? QString::number(*echo->textLen) : QStringLiteral("?"),
                            flag(echo->personalizationContextProvided.value_or(false)),
                            flag(echo->personalizationApplied.value_or(false))));
    }
    co_return decoded;
}

QCoro::Task<QString> TolvaneAPIClient::translate(QString text, QString targetLanguage,
                                                 std::optional<QString> personalizationContext)
{
    // Keeps only the translated text, dropping the echoed target language and the request echo.
    const TranslateResponse response =
        co_await translateResponse(std::move(text), std::move(targetLanguage), std::move(personalizationContext));
    co_return response.translatedText;
}

} // namespace tolvane
