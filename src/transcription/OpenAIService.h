#pragma once

#include "account/OpenAIEndpointSettings.h"
#include "account/ServiceConfiguration.h"
#include "core/NetworkManagerHolder.h"
#include "core/RetryPolicy.h"
#include "core/Timing.h"
#include "transcription/TranscriptionEngine.h"

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>

namespace tolvane {

class PreferencesStore;

// Client of OpenAI's transcription and chat-completion endpoints, called with the user's
// own API key. Every user makes its own instance; they all share the same settings. Given the
// preferences, it sends to the OpenAI-compatible endpoint and models set there (read at every
// request); without any set, or without preferences, to OpenAI with the standard models.
class OpenAIService {
public:
    explicit OpenAIService(const ServiceConfiguration& configuration = ServiceConfiguration::fromEnvironment(),
                           const PreferencesStore* preferences = nullptr);
    ~OpenAIService();

    // Throw AddressOverrideError when TOLVANE_OPENAI_BASE_URL was refused, EndpointSettingError
    // when the endpoint set in the settings breaks the address rule.
    QUrl transcriptionEndpoint() const;
    QUrl chatEndpoint() const;
    QString transcriptionModel() const;
    QString chatModel() const;
    const RetryPolicy retryPolicy{3, 2.0};

    // Throws TranscriptionError, UrlError (after the retries), FileError or DecodingError. A
    // cancelled token aborts the upload (UrlError::cancelled) and ends the retries. A non-empty
    // prompt (words and names to expect) is sent as the request's "prompt" field. The key may
    // be empty for an endpoint on this machine.
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, QString apiKey, std::optional<QString> languageCode,
                                                 CancellationToken cancellation = {}, QString prompt = {});

    // The translated text exactly as the model returned it.
    QCoro::Task<QString> translate(QString text, QString targetLanguage, QString apiKey,
                                   std::optional<QString> personalizationContext);

    // The upload deadline for a file of this size: 5 s per megabyte on top of 10 s, 10-120 s.
    static double deadlineSeconds(double megabytes);
    static QString translationSystemPrompt(const QString& targetLanguage, const std::optional<QString>& context);
    // Timeouts and connectivity failures are worth another attempt; nothing else is.
    static bool isRetryable(const std::exception_ptr& error);

    void setTiming(Timing timing) { m_timing = std::move(timing); }

private:
    struct Upload {
        QUrl endpoint;
        QString model;
        QString path;
        QString apiKey;
        std::optional<QString> languageCode;
        QString prompt;
        double deadline = 0;
    };
    QCoro::Task<TranscriptionOutcome> transcribeOnce(Upload upload, CancellationToken cancellation);
    OpenAIEndpointSettings endpointSettings() const;
    QNetworkRequest authorizedRequest(const QUrl& url, const QString& apiKey) const;

    const ServiceAddress m_baseUrl;
    const PreferencesStore* m_preferences;
    Timing m_timing;
    NetworkManagerHolder m_network;
};

} // namespace tolvane
