#pragma once

#include "account/ServiceConfiguration.h"
#include "core/NetworkManagerHolder.h"
#include "core/RetryPolicy.h"
#include "core/Timing.h"
#include "transcription/TranscriptionEngine.h"

#include <QString>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>

namespace tolvane {

// Client of OpenAI's transcription and chat-completion endpoints, called with the user's
// own API key. Every user makes its own instance; they all share the same settings.
class OpenAIService {
public:
    explicit OpenAIService(const ServiceConfiguration& configuration = ServiceConfiguration::fromEnvironment());
    ~OpenAIService();

    // Throw AddressOverrideError when TOLVANE_OPENAI_BASE_URL was refused.
    QUrl transcriptionEndpoint() const { return m_baseUrl.withPath(QStringLiteral("/v1/audio/transcriptions")); }
    QUrl chatEndpoint() const { return m_baseUrl.withPath(QStringLiteral("/v1/chat/completions")); }
    const QString transcriptionModel = QStringLiteral("gpt-4o-transcribe");
    const QString chatModel = QStringLiteral("gpt-4.1-mini");
    const RetryPolicy retryPolicy{3, 2.0};

    // Throws TranscriptionError, UrlError (after the retries), FileError or DecodingError. A
    // cancelled token aborts the upload (UrlError::cancelled) and ends the retries.
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, QString apiKey, std::optional<QString> languageCode,
                                                 CancellationToken cancellation = {});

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
    QCoro::Task<TranscriptionOutcome> transcribeOnce(QUrl endpoint, QString path, QString apiKey,
                                                     std::optional<QString> languageCode, double deadline,
                                                     CancellationToken cancellation);

    const ServiceAddress m_baseUrl;
    Timing m_timing;
    NetworkManagerHolder m_network;
};

} // namespace tolvane
