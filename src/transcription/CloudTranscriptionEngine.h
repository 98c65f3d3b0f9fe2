#pragma once

#include "transcription/TranscriptionEngine.h"

namespace tolvane {

class TolvaneAPIClient;

// Transcribes through the service's own API with the signed-in account.
class CloudTranscriptionEngine : public TranscriptionEngine {
public:
    explicit CloudTranscriptionEngine(TolvaneAPIClient& apiClient) : m_apiClient(apiClient) {}
    // Hears which of the user's languages a recording is in, for "auto-detect among".
    void setLanguageDetector(SpokenLanguageDetector* detector) { m_languageDetector = detector; }

    QString displayName() const override { return QStringLiteral("Cloud"); }
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, std::optional<double> duration,
                                                 std::optional<QString> languageCode,
                                                 CancellationToken cancellation = {},
                                                 TranscriptionHints hints = {}) override;

private:
    TolvaneAPIClient& m_apiClient;
    SpokenLanguageDetector* m_languageDetector = nullptr;
};

} // namespace tolvane
