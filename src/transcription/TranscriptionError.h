#pragma once

#include "core/Error.h"

namespace tolvane {

// The dictation pipeline's failures, each with the message the user sees.
class TranscriptionError : public Error {
public:
    enum class Kind {
        transcriptionFailed, // message
        networkError,        // underlying error's description
        noApiKey,
        recordingFailed,
        invalidResponse,
        audioFileNotFound,
        engineNotReady,
    };

    static TranscriptionError transcriptionFailed(QString message) { return {Kind::transcriptionFailed, std::move(message)}; }
    static TranscriptionError networkError(QString underlyingDescription) { return {Kind::networkError, std::move(underlyingDescription)}; }
    static TranscriptionError noApiKey() { return {Kind::noApiKey}; }
    static TranscriptionError recordingFailed() { return {Kind::recordingFailed}; }
    static TranscriptionError invalidResponse() { return {Kind::invalidResponse}; }
    static TranscriptionError audioFileNotFound() { return {Kind::audioFileNotFound}; }
    static TranscriptionError engineNotReady() { return {Kind::engineNotReady}; }

    Kind kind() const { return m_kind; }
    const QString& payload() const { return m_payload; }
    QString localizedDescription() const override;

    bool operator==(const TranscriptionError& other) const { return m_kind == other.m_kind && m_payload == other.m_payload; }

private:
    TranscriptionError(Kind kind, QString payload = {}) : m_kind(kind), m_payload(std::move(payload)) {}
    Kind m_kind;
    QString m_payload;
};

} // namespace tolvane
