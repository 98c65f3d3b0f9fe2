/*
 * Transcribes through the cloud API after settling the request language, then copies the
 * response's text, duration and language into a TranscriptionOutcome.
 */
#include "transcription/CloudTranscriptionEngine.h"

#include "transcription/CloudRequestLanguage.h"
#include "transcription/TolvaneAPIClient.h"

namespace tolvane {

QCoro::Task<TranscriptionOutcome> CloudTranscriptionEngine::transcribe(QUrl audioFile, std::optional<double> duration,
                                                                       std::optional<QString> languageCode,
                                                                       CancellationToken cancellation,
                                                                       TranscriptionHints hints)
{
    // Detection is awaited first because its result goes into the request. The cancellation token
    // is copied here and moved into the API call afterwards.
    const std::optional<QString> language =
        co_await cloudRequestLanguage(audioFile, languageCode, hints.languageCandidates, m_languageDetector, cancellation);
    const TranscribeResponse response =
        co_await m_apiClient.transcribe(audioFile, language, duration, std::move(cancellation), hints.vocabulary);
    // The outcome's language is the one the service reports, which may differ from the one sent.
    co_return TranscriptionOutcome{response.text, response.duration, response.language};
}

} // namespace tolvane
