/*
 * Chooses the language code for a cloud request. On-device detection runs only when no non-empty
 * code was given, there are candidates, and a detector exists.
 */
#include "transcription/CloudRequestLanguage.h"

#include "core/Error.h"
#include "core/Logger.h"

namespace tolvane {

QCoro::Task<std::optional<QString>> cloudRequestLanguage(QUrl audioFile, std::optional<QString> given,
                                                         QStringList candidates, SpokenLanguageDetector* detector,
                                                         CancellationToken cancellation)
{
    // A given but empty code is passed through as is when there are no candidates or no detector.
    if ((given && !given->isEmpty()) || candidates.isEmpty() || !detector)
        co_return given;
    std::optional<QString> heard;
    try {
        heard = co_await detector->detectLanguage(audioFile, candidates, cancellation);
    } catch (...) {
        // The service detects on its own then; a failed guess must not cost the dictation.
        Logger::shared().transcriptionLogger.notice(QStringLiteral("⚠️ On-device language detection failed: ")
                                                    + describeException(std::current_exception()));
        // A failed detection yields no language, not the given empty code, so the service detects
        // on its own.
        co_return std::nullopt;
    }
    if (heard)
        Logger::shared().transcriptionLogger.debug(QStringLiteral("🌐 Detected on device among ")
                                                   + candidates.join(QLatin1Char(',')) + QStringLiteral(": ") + *heard);
    // The detector's nullopt, meaning it could not tell, is returned as is.
    co_return heard;
}

} // namespace tolvane
