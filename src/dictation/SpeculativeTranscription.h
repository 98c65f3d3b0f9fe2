#pragma once

#include "audio/RecordingResult.h"
#include "core/Cancellation.h"
#include "speech/SpeechEndpoint.h"
#include "transcription/TranscriptionEngine.h"

#include <QByteArray>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolvane {

class DictationEngines;
class PreferencesStore;

// Transcribes a dictation while the key is still held, so that its text is ready at the release.
// The recorder's samples come in as they are captured; once 0.3 s of quiet follows the speech, the
// on-device engine transcribes the speech so far in the background. At the release that text is
// used when nothing was said since; otherwise the early work is cancelled and the recording is
// transcribed as usual. On-device, the release's transcription also takes the samples directly
// rather than the encoded file. Lives on the main thread, one dictation at a time.
class SpeculativeTranscription : public QObject {
    Q_OBJECT
public:
    // Preference key: false turns transcribing ahead of the release off.
    static inline const QString enabledKey = QStringLiteral("transcribeBeforeRelease");
    // Early work only while the speech fits in one recognizer window.
    static constexpr std::size_t maximumSamples = 30 * 16000;
    // Longer recordings are transcribed from their file, so that memory stays small.
    static constexpr std::size_t maximumKeptSamples = 5 * 60 * 16000;

    SpeculativeTranscription(DictationEngines& engines, const PreferencesStore& preferences, QObject* parent = nullptr);
    ~SpeculativeTranscription() override;

    // A new recording starts; its samples follow through append().
    void begin();
    // One buffer of 16 kHz mono signed 16-bit samples.
    void append(const QByteArray& pcm);
    // The key is up: the samples the recorder still hands over while it stops are kept, but no early
    // work starts any more, since the release's own transcription follows at once.
    void keyReleased();
    // The dictation ends without a transcription: early work stops and the samples are dropped.
    void end();

    // The recording's text: the one made ahead when it still holds (same speech, language and
    // hints), else from the samples with the on-device engine, else from the file with the active
    // engine. Ends this dictation's use of the samples. A cancelled token cancels the early work too.
    QCoro::Task<TranscriptionOutcome> transcribe(RecordingResult recording, std::optional<QString> languageCode,
                                                 TranscriptionHints hints, CancellationToken cancellation);

private:
    struct Attempt;
    static QCoro::Task<> follow(QCoro::Task<TranscriptionOutcome> work, std::shared_ptr<Attempt> attempt);
    static QCoro::Task<TranscriptionOutcome> resultOf(std::shared_ptr<Attempt> attempt, CancellationToken cancellation);
    void startAttempt(SampleTranscriptionEngine& engine, std::size_t length);
    void dropAttempt();
    std::shared_ptr<const std::vector<float>> samplesUpTo(std::size_t length) const;

    DictationEngines& m_engines;
    const PreferencesStore& m_preferences;
    bool m_listening = false;
    bool m_enabled = true;
    bool m_keyDown = false;
    std::vector<std::int16_t> m_samples;
    speech::SpeechEndpoint m_endpoint;
    std::shared_ptr<Attempt> m_attempt;
};

} // namespace tolvane
