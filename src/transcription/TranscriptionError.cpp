#include "transcription/TranscriptionError.h"

namespace tolvane {

QString TranscriptionError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::transcriptionFailed: return QStringLiteral("Transcription failed: ") + m_payload;
    case Kind::networkError: return QStringLiteral("Network error: ") + m_payload;
    case Kind::noApiKey: return QStringLiteral("OpenAI API key not configured. Please add your API key in Settings.");
    case Kind::recordingFailed: return QStringLiteral("Failed to record audio. Please check microphone permissions.");
    case Kind::invalidResponse: return QStringLiteral("Invalid response from transcription service.");
    case Kind::audioFileNotFound: return QStringLiteral("Audio file not found.");
    case Kind::engineNotReady:
        return QStringLiteral("Transcription engine is not ready. Please wait for the model to finish downloading in Settings.");
    }
    return {};
}

} // namespace tolvane
