#include "transcription/OpenAITranscriptionEngine.h"

#include "account/KeychainService.h"
#include "transcription/OpenAIService.h"
#include "transcription/TranscriptionError.h"

namespace tolvane {

OpenAITranscriptionEngine::OpenAITranscriptionEngine(std::unique_ptr<OpenAIService> openAIService,
                                                     KeychainService& keychain)
    : m_openAIService(std::move(openAIService)), m_keychain(keychain)
{
}

OpenAITranscriptionEngine::~OpenAITranscriptionEngine() = default;

QCoro::Task<TranscriptionOutcome> OpenAITranscriptionEngine::transcribe(QUrl audioFile, std::optional<double>,
                                                                        std::optional<QString> languageCode,
                                                                        CancellationToken cancellation)
{
    QString key;
    try {
        key = m_keychain.loadAPIKey();
    } catch (...) {
        throw TranscriptionError::noApiKey();
    }
    if (key.isEmpty())
        throw TranscriptionError::noApiKey();
    co_return co_await m_openAIService->transcribe(audioFile, key, languageCode, std::move(cancellation));
}

} // namespace tolvane
