#include "transcription/OpenAIService.h"

#include "core/Background.h"
#include "core/FileError.h"
#include "core/HttpExchange.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "core/UrlError.h"
#include "transcription/Multipart.h"
#include "transcription/OpenAIModels.h"
#include "transcription/TranscriptionError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

constexpr double bytesPerMegabyte = 1048576.0;
constexpr double maximumMegabytes = 25.0;
constexpr double chatTimeoutSeconds = 60;
constexpr double resourceTimeoutSeconds = 180;

const LogHandle& log() { return Logger::shared().transcriptionLogger; }

const QString standardTranscriptionModel = QStringLiteral("gpt-4o-transcribe");
const QString standardChatModel = QStringLiteral("gpt-4.1-mini");

QString failureText(const QByteArray& body)
{
    return decodeUtf8(body).value_or(QStringLiteral("Unknown error"));
}

} // namespace

OpenAIService::OpenAIService(const ServiceConfiguration& configuration, const PreferencesStore* preferences)
    : m_baseUrl(configuration.openAIBaseUrl), m_preferences(preferences)
{
}

OpenAIEndpointSettings OpenAIService::endpointSettings() const
{
    return m_preferences ? OpenAIEndpointSettings::read(*m_preferences) : OpenAIEndpointSettings{};
}

QUrl OpenAIService::transcriptionEndpoint() const
{
    if (const auto base = endpointSettings().baseUrl())
        return openAICompatibleUrl(*base, QStringLiteral("/audio/transcriptions"));
    return m_baseUrl.withPath(QStringLiteral("/v1/audio/transcriptions"));
}

QUrl OpenAIService::chatEndpoint() const
{
    if (const auto base = endpointSettings().baseUrl())
        return openAICompatibleUrl(*base, QStringLiteral("/chat/completions"));
    return m_baseUrl.withPath(QStringLiteral("/v1/chat/completions"));
}

QString OpenAIService::transcriptionModel() const
{
    const QString chosen = endpointSettings().transcriptionModel;
    return chosen.isEmpty() ? standardTranscriptionModel : chosen;
}

QString OpenAIService::chatModel() const
{
    const QString chosen = endpointSettings().translationModel;
    return chosen.isEmpty() ? standardChatModel : chosen;
}

QNetworkRequest OpenAIService::authorizedRequest(const QUrl& url, const QString& apiKey) const
{
    QNetworkRequest request(url);
    if (!apiKey.isEmpty()) // a key-less server on this machine gets no empty credentials
        request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    return request;
}

OpenAIService::~OpenAIService() = default;

double OpenAIService::deadlineSeconds(double megabytes) { return std::clamp(megabytes * 5 + 10, 10.0, 120.0); }

bool OpenAIService::isRetryable(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UrlError& urlError) {
        return urlError.isConnectivityFailure();
    } catch (...) {
        // Our own errors (HTTP statuses included) and everything else are final.
        return false;
    }
}

QCoro::Task<TranscriptionOutcome> OpenAIService::transcribe(QUrl audioFile, QString apiKey,
                                                           std::optional<QString> languageCode,
                                                           CancellationToken cancellation, QString prompt)
{
    if (apiKey.isEmpty() && !endpointSettings().acceptsNoKey())
        throw TranscriptionError::noApiKey();
    const QUrl endpoint = transcriptionEndpoint();
    const QString model = transcriptionModel();
    const QString path = audioFile.toLocalFile();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        throw TranscriptionError::audioFileNotFound();

    const double megabytes = double(info.size()) / bytesPerMegabyte;
    const QString sizeText = QString::number(megabytes, 'f', 2);
    log().debug(QStringLiteral("📤 Audio file size: ") + sizeText + QStringLiteral(" MB"));
    if (megabytes > maximumMegabytes) {
        log().notice(QStringLiteral("⚠️ File size exceeds OpenAI limit (25MB)"));
        throw TranscriptionError::transcriptionFailed(QStringLiteral("Audio file too large. Maximum size is 25MB."));
    }
    const double deadline = deadlineSeconds(megabytes);
    log().debug(QStringLiteral("⏱️ Request timeout: ") + QString::number(deadline, 'f', 0) + QStringLiteral("s for ")
                + sizeText + QStringLiteral(" MB"));

    const Upload upload{endpoint, model, path, apiKey, languageCode, prompt, deadline};
    for (int attempt = 1;; ++attempt) {
        log().debug(QStringLiteral("🔄 Transcription attempt %1/%2").arg(attempt).arg(retryPolicy.maxAttempts));
        std::exception_ptr failure;
        try {
            // Named, not a temporary inside co_await: GCC 12 destroys those twice.
            QCoro::Task<TranscriptionOutcome> request = transcribeOnce(upload, cancellation);
            TranscriptionOutcome outcome = co_await request;
            log().info(QStringLiteral("✅ Transcription succeeded on attempt %1").arg(attempt));
            co_return outcome;
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancellation.isCancelled())
            std::rethrow_exception(failure); // the user's own doing: nothing to report
        const QString description = describeException(failure);
        if (!isRetryable(failure)) {
            log().error(QStringLiteral("❌ Non-retryable error: ") + description);
            std::rethrow_exception(failure);
        }
        log().notice(QStringLiteral("⚠️ Attempt %1 failed with retryable error: %2").arg(attempt).arg(description));
        if (!retryPolicy.allowsAttemptAfter(attempt))
            std::rethrow_exception(failure);
        const double wait = retryPolicy.delayAfter(attempt);
        log().debug(QStringLiteral("⏳ Retrying in ") + QString::number(wait, 'f', 1) + QStringLiteral("s..."));
        co_await m_timing.sleep(wait);
    }
}

QCoro::Task<TranscriptionOutcome> OpenAIService::transcribeOnce(Upload upload, CancellationToken cancellation)
{
    QNetworkRequest request = authorizedRequest(upload.endpoint, upload.apiKey);
    const QString boundary = QStringLiteral("Boundary-") + newUppercaseUuid();
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());

    const QString path = upload.path;
    QFuture<QByteArray> fileRead = runInBackground([path] { return readWholeFile(path); });
    const QByteArray fileBytes = co_await fileRead;
    MultipartBody body(boundary, fileBytes.size() + 500);
    body.addField(QStringLiteral("model"), upload.model);
    if (upload.languageCode && !upload.languageCode->isEmpty())
        body.addField(QStringLiteral("language"), *upload.languageCode);
    if (!upload.prompt.isEmpty())
        body.addField(QStringLiteral("prompt"), upload.prompt);
    body.addFile(QStringLiteral("file"), QFileInfo(path).fileName(), QStringLiteral("audio/m4a"), fileBytes);

    // The deadline covers the whole upload and answer.
    const auto limit = m_timing.scaled(upload.deadline);
    const HttpResponse response = co_await sendHttpRequest(m_network.get(), request, "POST", body.finish(), {limit, limit},
                                                         std::move(cancellation));
    if (!response.status)
        throw TranscriptionError::invalidResponse();
    if (*response.status < 200 || *response.status > 299)
        throw TranscriptionError::transcriptionFailed(failureText(response.body));
    WhisperResponse decoded = WhisperResponse::decode(response.body);
    co_return TranscriptionOutcome{std::move(decoded.text), decoded.duration, std::move(decoded.language)};
}

QString OpenAIService::translationSystemPrompt(const QString& L, const std::optional<QString>& context)
{
    QString prompt = QStringLiteral(
                         "You are an expert translator and language specialist. Your task is to provide a high-quality, "
                         "natural translation to %1.\n\nInstructions:\n- Translate the meaning and intent, not "
                         "word-for-word\n- Use proper grammar, correct gender agreements, and natural sentence structure "
                         "for %1\n- Ensure perfect spelling and punctuation in %1\n- Adapt idioms, expressions, and "
                         "cultural references to sound natural in %1\n- Maintain the original tone (formal, casual, "
                         "technical, etc.)\n- If the text contains errors or is unclear, interpret the intended meaning "
                         "intelligently\n- Output ONLY the translated text, nothing else")
                         .arg(L);
    if (context && !context->trimmed().isEmpty()) {
        prompt += QStringLiteral("\n\nIMPORTANT - User Context:\nThe user has provided the following information about "
                                 "themselves:\n");
        prompt += *context;
        prompt += QStringLiteral(
            "\n\nApply this context intelligently to the translation:\n- Adapt terminology and vocabulary to match their "
            "profession and domain\n- Match their preferred writing style (formal, casual, technical, etc.)\n- Use "
            "language patterns that align with how they typically write and communicate\n- Ensure the translation feels "
            "natural for this specific user, not generic\n- Consider their profession when choosing equivalent terms and "
            "expressions\n\nYour goal is to make the translation sound like THIS SPECIFIC USER wrote it naturally in ");
        prompt += L + QStringLiteral(".");
    } else {
        prompt += QStringLiteral("\n\nYour goal is to make it sound like a native ") + L
                  + QStringLiteral(" speaker wrote it originally.");
    }
    return prompt;
}

QCoro::Task<QString> OpenAIService::translate(QString text, QString targetLanguage, QString apiKey,
                                              std::optional<QString> personalizationContext)
{
    if (apiKey.isEmpty() && !endpointSettings().acceptsNoKey())
        throw TranscriptionError::noApiKey();
    QNetworkRequest request = authorizedRequest(chatEndpoint(), apiKey);
    request.setRawHeader("Content-Type", "application/json");
    const QJsonObject payload{
        {QStringLiteral("model"), chatModel()},
        {QStringLiteral("messages"),
         QJsonArray{
             QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                         {QStringLiteral("content"), translationSystemPrompt(targetLanguage, personalizationContext)}},
             QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}},
         }},
        {QStringLiteral("temperature"), 0.3},
    };
    const HttpResponse response =
        co_await sendHttpRequest(m_network.get(), request, "POST", QJsonDocument(payload).toJson(QJsonDocument::Compact),
                                 {m_timing.scaled(chatTimeoutSeconds), m_timing.scaled(resourceTimeoutSeconds)});
    if (!response.status)
        throw TranscriptionError::invalidResponse();
    if (*response.status < 200 || *response.status > 299)
        throw TranscriptionError::transcriptionFailed(failureText(response.body));
    const ChatResponse chat = ChatResponse::decode(response.body);
    if (chat.choiceContents.empty())
        throw TranscriptionError::transcriptionFailed(QStringLiteral("No translation returned"));
    co_return chat.choiceContents.front();
}

} // namespace tolvane
