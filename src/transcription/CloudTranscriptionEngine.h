#pragma once

#include "transcription/TranscriptionEngine.h"

namespace tolvane {

class TolvaneAPIClient;

// Transcribes through the service's own API with the signed-in account.
class CloudTranscriptionEngine : public TranscriptionEngine {
public:
    explicit CloudTranscriptionEngine(TolvaneAPIClient& apiClient) : m_apiClient(apiClient) {}

    QString displayName() const override { return QStringLiteral("Cloud"); }
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, std::optional<double> duration,
                                                 std::optional<QString> languageCode,
                                                 CancellationToken cancellation = {}) override;

private:
    TolvaneAPIClient& m_apiClient;
};

} // namespace tolvane
