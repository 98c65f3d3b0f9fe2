#include "dictation/UnsentRecordingRetry.h"

#include "core/Error.h"
#include "core/LogText.h"
#include "core/Logger.h"
#include "dictation/DictationCollaborators.h"
#include "dictation/TextCaseFormat.h"
#include "dictation/TranscriptionSettings.h"
#include "history/HistoryService.h"
#include "platform/Clipboard.h"

namespace tolvane {
namespace {

const LogHandle& transcriptionLog() { return Logger::shared().transcriptionLogger; }

} // namespace

QCoro::Task<QString> UnsentRecordingRetry::retry(UnsentRecording recording)
{
    Services& s = m_services;
    const TranscriptionSettings settings = TranscriptionSettings::read(s.preferences);
    const QString engineName = displayName(s.engines.engineType());
    transcriptionLog().info(QStringLiteral("🔁 Retrying an unsent recording via ") + engineName + QStringLiteral("…"));

    QString transcript;
    try {
        const TranscriptionOutcome outcome = co_await s.engines.activeEngine().transcribe(
            QUrl::fromLocalFile(recording.audioPath), recording.duration, settings.transcriptionLanguage, {},
            settings.hints);
        transcript = outcome.text;
    } catch (...) {
        const QString description = describeException(std::current_exception());
        transcriptionLog().error(QStringLiteral("❌ Retry failed: ") + description);
        s.unsent.updateError(recording.id, engineName, description);
        throw;
    }
    transcriptionLog().info(QStringLiteral("✅ Transcribed: ") + logExcerpt(transcript));
    transcript = applyReplacements(transcript, settings.replacements);

    const QString target = settings.targetLanguage;
    const bool perform = recording.translate && settings.enableTranslation
                         && !sourceMatchesTarget(settings.transcriptionLanguage, target);
    QString text = transcript;
    if (perform) {
        const std::optional<QString> context =
            settings.enablePersonalization ? settings.personalizationContext : std::nullopt;
        text = co_await translateTranscript(s.translation, transcript, target, context, {});
    }
    const QString finalText = applyTextCase(text, settings.textCaseFormat);
    // In the history the words are safe; the recording is no longer needed.
    s.history.addItem(dictationHistoryItem(transcript, text, perform, target));
    s.unsent.remove(recording.id);
    const std::shared_ptr<ClipboardAccess> clipboard = s.clipboard;
    if (co_await clipboard->setText(finalText, false))
        transcriptionLog().info(QStringLiteral("📋 Retried recording copied to the clipboard"));
    else
        transcriptionLog().notice(QStringLiteral("⚠️ The clipboard refused the retried text; it is in the history"));
    co_return finalText;
}

} // namespace tolvane
