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
                                                 CancellationToken cancellation = {},
                                                 TranscriptionHints hints = {}) override;

    OpenAIService& openAIService() { return *m_openAIService; }
    // Hears which of the user's languages a recording is in, for "auto-detect among".
    void setLanguageDetector(SpokenLanguageDetector* detector) { m_languageDetector = detector; }

private:
    std::unique_ptr<OpenAIService> m_openAIService;
    KeychainService& m_keychain;
    SpokenLanguageDetector* m_languageDetector = nullptr;
};

} // namespace tolvane
