#pragma once

#include "account/ServiceConfiguration.h"
#include "core/Timing.h"
#include "transcription/TranscriptionEngine.h"

#include <QNetworkAccessManager>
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

    const QUrl transcriptionEndpoint;
    const QUrl chatEndpoint;
    const QString transcriptionModel = QStringLiteral("gpt-4o-transcribe");
    const QString chatModel = QStringLiteral("gpt-4.1-mini");
    const int maxRetries = 3;
    const double initialRetryDelay = 2.0;

    // Throws TranscriptionError, UrlError (after the retries), FileError or DecodingError.
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, QString apiKey, std::optional<QString> languageCode);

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
    QCoro::Task<TranscriptionOutcome> transcribeOnce(QString path, QString apiKey, std::optional<QString> languageCode,
                                                     double deadline);
    QNetworkAccessManager& network();

    Timing m_timing;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace tolvane
