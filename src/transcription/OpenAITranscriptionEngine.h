#pragma once

#include "transcription/TranscriptionEngine.h"

#include <memory>

namespace tolvane {

class KeychainService;
class OpenAIService;

// Transcribes through OpenAI with the personal key from the keyring, read at every call:
// a key deleted since the engine was chosen fails with noApiKey.
class OpenAITranscriptionEngine : public TranscriptionEngine {
public:
    OpenAITranscriptionEngine(std::unique_ptr<OpenAIService> openAIService, KeychainService& keychain);
    ~OpenAITranscriptionEngine() override;

    QString displayName() const override { return QStringLiteral("Cloud"); }
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, std::optional<double> duration,
                                                 std::optional<QString> languageCode,
                                                 CancellationToken cancellation = {}) override;

    OpenAIService& openAIService() { return *m_openAIService; }

private:
    std::unique_ptr<OpenAIService> m_openAIService;
    KeychainService& m_keychain;
};

} // namespace tolvane
