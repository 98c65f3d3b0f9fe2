#include "dictation/SpeculativeTranscription.h"

#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "dictation/DictationCollaborators.h"
#include "dictation/TranscriptionSettings.h"
#include "speech/SpeechError.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <span>

namespace tolvane {
namespace {

const LogHandle& log() { return Logger::shared().transcriptionLogger; }

QString seconds(std::size_t samples) { return QString::number(double(samples) / 16000.0, 'f', 2); }

} // namespace

// One transcription started ahead of the release.
struct SpeculativeTranscription::Attempt {
    Attempt() { done.start(); }
    std::size_t length = 0; // samples transcribed
    std::optional<QString> language;
    TranscriptionHints hints;
    CancellationSource cancellation;
    std::optional<TranscriptionOutcome> outcome;
    std::exception_ptr failure;
    QPromise<void> done;
};

SpeculativeTranscription::SpeculativeTranscription(DictationEngines& engines, const PreferencesStore& preferences,
                                                   QObject* parent)
    : QObject(parent), m_engines(engines), m_preferences(preferences)
{
}

SpeculativeTranscription::~SpeculativeTranscription() { dropAttempt(); }

void SpeculativeTranscription::begin()
{
    end();
    m_listening = true;
    m_keyDown = true;
    m_enabled = m_preferences.boolValue(enabledKey).value_or(true);
}

void SpeculativeTranscription::keyReleased() { m_keyDown = false; }

void SpeculativeTranscription::end()
{
    dropAttempt();
    m_listening = false;
    m_samples = {};
    m_endpoint = {};
}

void SpeculativeTranscription::append(const QByteArray& pcm)
{
    if (!m_listening)
        return;
    const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.constData());
    const std::size_t count = std::size_t(pcm.size()) / sizeof(std::int16_t);
    if (m_samples.size() + count > maximumKeptSamples) {
        log().debug(QStringLiteral("⚡ Long recording: it will be transcribed from its file"));
        end();
        return;
    }
    m_samples.insert(m_samples.end(), samples, samples + count);
    std::vector<float> buffer(count);
    for (std::size_t i = 0; i < count; ++i)
        buffer[i] = float(samples[i]) / 32768.0f;
    m_endpoint.append(buffer);

    const std::size_t length = m_endpoint.speechLength();
    if (m_attempt && m_attempt->length != length) {
        log().debug(QStringLiteral("⚡ Speech went on: the early transcription is dropped"));
        dropAttempt();
    }
    if (m_attempt || !m_enabled || !m_keyDown || !m_endpoint.endSeen() || length > maximumSamples)
        return;
    if (SampleTranscriptionEngine* engine = m_engines.sampleEngine())
        startAttempt(*engine, length);
}

void SpeculativeTranscription::startAttempt(SampleTranscriptionEngine& engine, std::size_t length)
{
    auto attempt = std::make_shared<Attempt>();
    attempt->length = length;
    const TranscriptionSettings settings = TranscriptionSettings::read(m_preferences);
    attempt->language = settings.transcriptionLanguage;
    attempt->hints = settings.hints;
    m_attempt = attempt;
    log().debug(QStringLiteral("⚡ Transcribing %1 s of speech ahead of the release").arg(seconds(length)));
    follow(engine.transcribeSamples(samplesUpTo(length), attempt->language, attempt->cancellation.token(),
                                    attempt->hints, SampleTranscriptionEngine::Urgency::ahead),
           attempt);
}

QCoro::Task<> SpeculativeTranscription::follow(QCoro::Task<TranscriptionOutcome> work, std::shared_ptr<Attempt> attempt)
{
    try {
        attempt->outcome = co_await std::move(work);
        log().debug(QStringLiteral("⚡ Text ready ahead of the release"));
    } catch (...) {
        attempt->failure = std::current_exception();
    }
    attempt->done.finish();
}

void SpeculativeTranscription::dropAttempt()
{
    if (m_attempt)
        m_attempt->cancellation.cancel();
    m_attempt.reset();
}

std::shared_ptr<const std::vector<float>> SpeculativeTranscription::samplesUpTo(std::size_t length) const
{
    auto samples = std::make_shared<std::vector<float>>(length);
    for (std::size_t i = 0; i < length; ++i)
        (*samples)[i] = float(m_samples[i]) / 32768.0f;
    return samples;
}

QCoro::Task<TranscriptionOutcome> SpeculativeTranscription::transcribe(RecordingResult recording,
                                                                       std::optional<QString> languageCode,
                                                                       TranscriptionHints hints,
                                                                       CancellationToken cancellation)
{
    SampleTranscriptionEngine* engine = m_listening && !m_samples.empty() ? m_engines.sampleEngine() : nullptr;
    const std::size_t length = m_endpoint.speechLength();
    std::shared_ptr<Attempt> attempt = std::exchange(m_attempt, nullptr);
    std::shared_ptr<const std::vector<float>> samples = engine ? samplesUpTo(length) : nullptr;
    end();
    if (attempt && engine && attempt->length == length && attempt->language == languageCode
        && attempt->hints == hints) {
        log().info(QStringLiteral("⚡ Using the text transcribed ahead of the release"));
        co_return co_await resultOf(attempt, cancellation);
    }
    if (attempt)
        attempt->cancellation.cancel();
    if (engine)
        co_return co_await engine->transcribeSamples(samples, languageCode, cancellation, hints);
    co_return co_await m_engines.activeEngine().transcribe(recording.fileURL, recording.duration, languageCode,
                                                           cancellation, hints);
}

QCoro::Task<TranscriptionOutcome> SpeculativeTranscription::resultOf(std::shared_ptr<Attempt> attempt,
                                                                     CancellationToken cancellation)
{
    QFuture<void> done = attempt->done.future();
    if (!done.isFinished() && cancellation.canBeCancelled()) {
        QFuture<void> cancelled = cancellation.whenCancelled();
        auto first = QtFuture::whenAny(done, cancelled);
        co_await first;
    }
    if (cancellation.isCancelled()) {
        attempt->cancellation.cancel();
        throw speech::SpeechError(speech::SpeechError::Kind::cancelled, "Transcription cancelled");
    }
    co_await done;
    if (attempt->failure)
        std::rethrow_exception(attempt->failure);
    co_return TranscriptionOutcome(*attempt->outcome);
}

} // namespace tolvane
