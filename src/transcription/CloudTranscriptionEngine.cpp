#include "transcription/CloudTranscriptionEngine.h"

#include "transcription/TolvaneAPIClient.h"

namespace tolvane {

QCoro::Task<TranscriptionOutcome> CloudTranscriptionEngine::transcribe(QUrl audioFile, std::optional<double> duration,
                                                                       std::optional<QString> languageCode,
                                                                       CancellationToken cancellation)
{
    const TranscribeResponse response =
        co_await m_apiClient.transcribe(audioFile, languageCode, duration, std::move(cancellation));
    co_return TranscriptionOutcome{response.text, response.duration, response.language};
}

} // namespace tolvane
