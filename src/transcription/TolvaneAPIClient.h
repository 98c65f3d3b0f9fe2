#pragma once

#include "account/ServiceConfiguration.h"
#include "core/HttpExchange.h"
#include "core/Timing.h"
#include "transcription/ServiceAPIModels.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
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

    TolvaneAPIClient(SessionManager& session, const ServiceConfiguration& configuration, PreferencesStore& preferences);
    ~TolvaneAPIClient();

    const int maxRetries = 3;
    const double initialRetryDelay = 1.0;

    // Throws TranscriptionError::audioFileNotFound, TolvaneAPIError, UrlError, FileError,
    // MediaError or DecodingError.
    QCoro::Task<TranscribeResponse> transcribe(QUrl audioFile, std::optional<QString> languageCode,
                                               std::optional<double> duration);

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
    QCoro::Task<HttpResponse> send(const QNetworkRequest& request, const QByteArray& body);
    static void checkResponse(const HttpResponse& response);
    QNetworkAccessManager& network();

    SessionManager& m_session;
    const QUrl m_baseUrl;
    PreferencesStore& m_preferences;
    Timing m_timing;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_deviceName;
    QPointer<QNetworkAccessManager> m_network; // owned by the application object
};

} // namespace tolvane
