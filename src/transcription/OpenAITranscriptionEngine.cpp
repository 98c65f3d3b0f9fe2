/*
 * Adapts OpenAIService to the TranscriptionEngine interface. Each transcribe reads the key from
 * the keychain, then settles the request language through cloudRequestLanguage, which is handed
 * the optional detector and the language candidates. It then passes file, key, language,
 * cancellation and vocabulary to the owned service.
 */
#include "transcription/OpenAITranscriptionEngine.h"

#include "account/KeychainService.h"
#include "transcription/CloudRequestLanguage.h"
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
                                                                        CancellationToken cancellation,
                                                                        TranscriptionHints hints)
{
    QString key;
    try {
        // Any failure while loading the key, whatever it throws, is reported as noApiKey, so the
        // service is never called without a key.
        key = m_keychain.loadRequestKey();
    } catch (...) {
        throw TranscriptionError::noApiKey();
    }
    const std::optional<QString> language =
        co_await cloudRequestLanguage(audioFile, languageCode, hints.languageCandidates, m_languageDetector, cancellation);
    // The vocabulary hint becomes the service's prompt; languageCandidates only feed the language
    // choice above.
    co_return co_await m_openAIService->transcribe(audioFile, key, language, std::move(cancellation), hints.vocabulary);
}

} // namespace tolvane
