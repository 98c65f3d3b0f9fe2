#pragma once

#include "account/ServiceConfiguration.h"
#include "core/HttpExchange.h"
#include "core/NetworkManagerHolder.h"
#include "core/RetryPolicy.h"
#include "core/Timing.h"
#include "transcription/ServiceAPIModels.h"

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace tolvane {

class PreferencesStore;
class SessionManager;

// Client of the service's own API, authorised by the signed-in account's bearer token.
class TolvaneAPIClient {
public:
    static TolvaneAPIClient& shared();

    // Sends to the service the session signs in to, following a server connected later.
    TolvaneAPIClient(SessionManager& session, PreferencesStore& preferences);
    // Sends to `configuration`'s web address whatever the session's.
    TolvaneAPIClient(SessionManager& session, const ServiceConfiguration& configuration, PreferencesStore& preferences);
    ~TolvaneAPIClient();

    const RetryPolicy retryPolicy{3, 1.0};

    // Throws TranscriptionError::audioFileNotFound, TolvaneAPIError, UrlError, FileError,
    // MediaError, DecodingError, AddressOverrideError when TOLVANE_WEB_BASE_URL was refused, or
    // NoServiceError when no service is configured (nothing is sent then).
    // A cancelled token aborts the upload (UrlError::cancelled) and ends the retries. A non-empty
    // prompt (words and names to expect) goes along as the "prompt" part; servers that do not know
    // it ignore it.
    QCoro::Task<TranscribeResponse> transcribe(QUrl audioFile, std::optional<QString> languageCode,
                                               std::optional<double> duration, CancellationToken cancellation = {},
                                               QString prompt = {});

    QCoro::Task<TranslateResponse> translateResponse(QString text, QString targetLanguage,
                                                     std::optional<QString> personalizationContext);
    // The translated text of translateResponse().
    QCoro::Task<QString> translate(QString text, QString targetLanguage, std::optional<QString> personalizationContext);

    QString deviceId();
    QString deviceName();
    static QString appVersion();

    void setTiming(Timing timing) { m_timing = std::move(timing); }

private:
    QCoro::Task<QNetworkRequest> authorizedRequest(QString path, bool forceRefresh = false);
    QCoro::Task<HttpResponse> send(const QNetworkRequest& request, const QByteArray& body,
                                   CancellationToken cancellation = {});
    static void checkResponse(const HttpResponse& response);

    SessionManager& m_session;
    const std::optional<ServiceAddress> m_pinnedBaseUrl;
    PreferencesStore& m_preferences;
    Timing m_timing;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_deviceName;
    NetworkManagerHolder m_network;
};

} // namespace tolvane
