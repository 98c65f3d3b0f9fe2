#pragma once

#include "core/Cancellation.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace tolvane {

// The result of one transcription.
struct TranscriptionOutcome {
    QString text;
    std::optional<double> duration; // seconds, as the engine reports it
    std::optional<QString> language; // a code or name, as the engine gives it
};

// What the user told Tolvane about the speech besides its language. The defaults change nothing
// in any engine's request.
struct TranscriptionHints {
    QString vocabulary;             // words and names to expect; sent as the engine's prompt
    QStringList languageCandidates; // with no language given: the language is one of these codes
    bool moreAccurate = false;      // beam search instead of greedy decoding (on device)

    bool operator==(const TranscriptionHints&) const = default;
};

// Every transcription engine: a display name and a failing, asynchronous transcribe.
// Failures are thrown as tolvane::Error subclasses (or transport errors passed through).
// A cancelled token lets an engine stop early; what it then throws is of no interest.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;
    virtual QString displayName() const = 0;
    virtual QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, std::optional<double> duration,
                                                         std::optional<QString> languageCode,
                                                         CancellationToken cancellation = {},
                                                         TranscriptionHints hints = {}) = 0;
};

// Tells which of some languages a recording is in, when it can (the on-device model, once loaded).
class SpokenLanguageDetector {
public:
    virtual ~SpokenLanguageDetector() = default;
    // None when no detection is at hand; throws what reading or decoding the file throws.
    virtual QCoro::Task<std::optional<QString>> detectLanguage(QUrl audioFile, QStringList among,
                                                               CancellationToken cancellation) = 0;
};

// An engine that also takes the recorder's 16 kHz mono samples as they are, without a file.
class SampleTranscriptionEngine {
public:
    // Work started ahead of the release runs apart from the release's own, so that it never
    // holds up a transcription the user is waiting for.
    enum class Urgency { release, ahead };

    virtual ~SampleTranscriptionEngine() = default;
    virtual QCoro::Task<TranscriptionOutcome> transcribeSamples(std::shared_ptr<const std::vector<float>> samples,
                                                                std::optional<QString> languageCode,
                                                                CancellationToken cancellation,
                                                                TranscriptionHints hints = {},
                                                                Urgency urgency = Urgency::release) = 0;
};

// The user's engine choice. Raw values are what the settings store keeps.
enum class TranscriptionEngineType { onDevice, cloud };

inline constexpr TranscriptionEngineType allTranscriptionEngineTypes[] = {TranscriptionEngineType::onDevice,
                                                                          TranscriptionEngineType::cloud};

inline QString rawValue(TranscriptionEngineType type)
{
    return type == TranscriptionEngineType::onDevice ? QStringLiteral("onDevice") : QStringLiteral("cloud");
}

inline QString displayName(TranscriptionEngineType type)
{
    return type == TranscriptionEngineType::onDevice ? QStringLiteral("On-Device") : QStringLiteral("Cloud");
}

// Only the exact raw values name a type (no case folding).
inline std::optional<TranscriptionEngineType> transcriptionEngineTypeFromRaw(const QString& raw)
{
    if (raw == QLatin1String("onDevice"))
        return TranscriptionEngineType::onDevice;
    if (raw == QLatin1String("cloud"))
        return TranscriptionEngineType::cloud;
    return std::nullopt;
}

// The on-device model as the user sees it.
struct OnDeviceModelState {
    enum class Kind { idle, downloading, ready, error };
    Kind kind = Kind::idle;
    QString message; // only for error

    static OnDeviceModelState idle() { return {Kind::idle, {}}; }
    static OnDeviceModelState downloading() { return {Kind::downloading, {}}; }
    static OnDeviceModelState ready() { return {Kind::ready, {}}; }
    static OnDeviceModelState error(QString message) { return {Kind::error, std::move(message)}; }

    bool operator==(const OnDeviceModelState& other) const
    {
        return kind == other.kind && (kind != Kind::error || message == other.message);
    }
};

} // namespace tolvane
