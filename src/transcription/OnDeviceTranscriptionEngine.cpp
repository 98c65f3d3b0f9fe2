#include "transcription/OnDeviceTranscriptionEngine.h"

#include "core/Background.h"
#include "core/FileError.h"
#include "core/LogText.h"
#include "core/Logger.h"
#include "speech/AudioDecoder.h"
#include "speech/DictationDecoding.h"
#include "speech/SpeechError.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"
#include "transcription/TranscriptionError.h"

#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <vector>

namespace tolvane {
namespace {

const LogHandle& log() { return Logger::shared().transcriptionLogger; }

// The recognizer's errors name no file; the user needs to know which model failed.
std::shared_ptr<const speech::WhisperModel> load(const QString& path)
{
    try {
        return speech::WhisperModel::load(path.toStdString());
    } catch (const speech::SpeechError& error) {
        throw FileError(path, QString::fromStdString(error.message()));
    }
}

// `run` is given a transcriber with `options` and returns its result.
template <typename Run>
speech::TranscriptionResult infer(const std::shared_ptr<const speech::WhisperModel>& model,
                                  const speech::DecodingOptions& options, const Run& run)
{
    try {
        speech::Transcriber transcriber(model, options);
        return run(transcriber);
    } catch (const speech::SpeechError& error) {
        if (error.kind() == speech::SpeechError::Kind::cancelled)
            log().debug(QStringLiteral("🚫 On-device inference stopped at the cancel"));
        throw;
    }
}

// The outcome of an inference running on a worker. A cancelled token answers at once, even while
// an encoder layer ends on the worker.
QCoro::Task<TranscriptionOutcome> outcomeOf(QFuture<speech::TranscriptionResult> inference,
                                            CancellationToken cancellation)
{
    if (cancellation.canBeCancelled()) {
        QFuture<void> cancelled = cancellation.whenCancelled();
        auto first = QtFuture::whenAny(inference, cancelled);
        co_await first;
        if (!inference.isFinished())
            throw speech::SpeechError(speech::SpeechError::Kind::cancelled, "Transcription cancelled");
    }
    const speech::TranscriptionResult result = co_await inference;

    const QString text = QString::fromStdString(result.text).trimmed();
    if (text.isEmpty())
        throw TranscriptionError::transcriptionFailed(QStringLiteral("Transcription returned empty text"));
    log().info(QStringLiteral("✅ Whisper transcribed: ") + logExcerpt(text));

    TranscriptionOutcome outcome{text, std::nullopt, std::nullopt};
    if (!result.segments.empty())
        outcome.duration = result.segments.back().end;
    if (!result.language.empty())
        outcome.language = QString::fromStdString(result.language);
    co_return outcome;
}

} // namespace

speech::DecodingOptions OnDeviceTranscriptionEngine::decodingOptions(std::optional<QString> language, int threads,
                                                                    const TranscriptionHints& hints)
{
    speech::DecodingOptions options =
        speech::dictationDecodingOptions(language ? std::optional(language->toStdString()) : std::nullopt, threads);
    // Dictations end in the quiet before the key is released; leaving it out makes the text made
    // ahead of the release the same as the text made after it.
    options.trimTrailingNonSpeech = true;
    // Codes Whisper has no token for (the settings list Irish) cannot be heard; the others can.
    const auto& known = speech::whisperLanguageCodes();
    for (const QString& code : hints.languageCandidates)
        if (std::find(known.begin(), known.end(), code.toStdString()) != known.end())
            options.languageCandidates.push_back(code.toStdString());
    options.initialPrompt = hints.vocabulary.toStdString();
    if (hints.moreAccurate)
        options.beamSize = accurateBeamSize;
    return options;
}

OnDeviceTranscriptionEngine::OnDeviceTranscriptionEngine(Configuration configuration, QObject* parent)
    : QObject(parent), m_configuration(std::move(configuration))
{
    // One early transcription at a time: a newer one waits until a cancelled one has stopped.
    m_aheadWorker.setMaxThreadCount(1);
}

OnDeviceTranscriptionEngine::~OnDeviceTranscriptionEngine() = default;

QCoro::Task<QString> OnDeviceTranscriptionEngine::locateModel()
{
    if (m_configuration.modelPath)
        co_return QString(*m_configuration.modelPath); // a copy: QCoro moves from what it is given
    const ModelFile model = m_configuration.model;
    co_return co_await m_downloader.ensureModel(model, ModelCatalog::downloadUrl(model.fileName),
                                                m_configuration.modelsDirectory);
}

QCoro::Task<void> OnDeviceTranscriptionEngine::prepare()
{
    if (m_pipe || m_isPreparing)
        co_return;
    QPointer<OnDeviceTranscriptionEngine> self(this);
    m_isPreparing = true;
    log().info(QStringLiteral("⬇️ Preparing the on-device model"));

    std::shared_ptr<const speech::WhisperModel> model;
    std::exception_ptr failure;
    try {
        const QString path = co_await locateModel();
        QFuture<std::shared_ptr<const speech::WhisperModel>> loading = runInBackground([path] { return load(path); });
        model = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        m_isPreparing = false;
        std::rethrow_exception(failure);
    }

    m_pipe = model;
    log().info(QStringLiteral("✅ On-device model loaded, warming up"));
    const int threads = m_configuration.threads;
    QFuture<bool> warmUp = QtConcurrent::run([model, threads] {
        try {
            speech::DecodingOptions options = decodingOptions(std::nullopt, threads);
            options.skipSilence = false; // the warm-up is there to decode, though it hears silence
            speech::Transcriber transcriber(model, options);
            const std::vector<float> silence(16'000, 0.0f);
            transcriber.transcribe(silence);
            return true;
        } catch (...) {
            return false;
        }
    });
    const bool warmedUp = co_await warmUp;
    if (!self)
        co_return;
    if (!warmedUp)
        log().debug(QStringLiteral("⚡ Warmup completed (expected no speech)"));
    log().info(QStringLiteral("✅ On-device model ready"));
    m_isPreparing = false;
}

speech::DecodingOptions OnDeviceTranscriptionEngine::cancellableOptions(const std::optional<QString>& language,
                                                                      const TranscriptionHints& hints,
                                                                      const CancellationToken& cancellation) const
{
    speech::DecodingOptions options = decodingOptions(language, m_configuration.threads, hints);
    // The recognizer asks between decoder steps and encoder layers, so a cancel frees the CPU at once.
    options.isCancelled = [cancellation] { return cancellation.isCancelled(); };
    return options;
}

namespace {

// "lang=…, beam=…" and whether words were given, for the log.
QString describeDecoding(const std::optional<QString>& languageCode, const TranscriptionHints& hints, int beamSize)
{
    const QString language = languageCode ? *languageCode
                             : hints.languageCandidates.isEmpty()
                                 ? QStringLiteral("auto")
                                 : QStringLiteral("auto among ") + hints.languageCandidates.join(QLatin1Char(','));
    return QStringLiteral("lang=") + language + QStringLiteral(", beam=") + QString::number(beamSize)
           + (hints.vocabulary.isEmpty() ? QString() : QStringLiteral(", with vocabulary"));
}

} // namespace

QCoro::Task<TranscriptionOutcome> OnDeviceTranscriptionEngine::transcribe(QUrl audioFile, std::optional<double>,
                                                                          std::optional<QString> languageCode,
                                                                          CancellationToken cancellation,
                                                                          TranscriptionHints hints)
{
    if (!m_pipe)
        throw TranscriptionError::engineNotReady();
    const QString path = audioFile.toLocalFile();
    speech::DecodingOptions options = cancellableOptions(languageCode, hints, cancellation);
    log().debug(QStringLiteral("🎤 Whisper transcribing ") + QFileInfo(path).fileName() + QStringLiteral(", ")
                + describeDecoding(languageCode, hints, options.beamSize));
    // The worker keeps its own reference, so an unload meanwhile cannot pull the model away.
    QFuture<speech::TranscriptionResult> inference =
        runInBackground([model = m_pipe, path = path.toStdString(), options = std::move(options)] {
            return infer(model, options, [&path](speech::Transcriber& t) { return t.transcribeFile(path); });
        });
    co_return co_await outcomeOf(inference, cancellation);
}

QCoro::Task<TranscriptionOutcome> OnDeviceTranscriptionEngine::transcribeSamples(
    std::shared_ptr<const std::vector<float>> samples, std::optional<QString> languageCode,
    CancellationToken cancellation, TranscriptionHints hints, Urgency urgency)
{
    if (!m_pipe)
        throw TranscriptionError::engineNotReady();
    speech::DecodingOptions options = cancellableOptions(languageCode, hints, cancellation);
    log().debug(QStringLiteral("🎤 Whisper transcribing %1 s of recorded samples%2, ")
                    .arg(QString::number(double(samples->size()) / 16000.0, 'f', 2),
                         urgency == Urgency::ahead ? QStringLiteral(" ahead of the release") : QString())
                + describeDecoding(languageCode, hints, options.beamSize));
    QFuture<speech::TranscriptionResult> inference = runInBackground(
        [model = m_pipe, samples, options = std::move(options)] {
            return infer(model, options, [&samples](speech::Transcriber& t) { return t.transcribe(*samples); });
        },
        urgency == Urgency::ahead ? m_aheadWorker : *QThreadPool::globalInstance());
    co_return co_await outcomeOf(inference, cancellation);
}

QCoro::Task<std::optional<QString>> OnDeviceTranscriptionEngine::detectLanguage(QUrl audioFile, QStringList among,
                                                                                CancellationToken cancellation)
{
    if (!m_pipe)
        co_return std::nullopt;
    TranscriptionHints hints;
    hints.languageCandidates = among;
    speech::DecodingOptions options = decodingOptions(std::nullopt, m_configuration.threads, hints);
    options.isCancelled = [cancellation] { return cancellation.isCancelled(); };
    QFuture<std::string> detection =
        runInBackground([model = m_pipe, path = audioFile.toLocalFile(), options = std::move(options)] {
            speech::Transcriber transcriber(model, options);
            // Detection hears the first 30 s only.
            return transcriber.detectLanguage(speech::decodeAudioFile(path.toStdString(), 30 * speech::sampleRate)).code;
        });
    const std::string code = co_await detection;
    co_return QString::fromStdString(code);
}

void OnDeviceTranscriptionEngine::unload()
{
    m_pipe.reset();
    log().debug(QStringLiteral("🔄 On-device model unloaded"));
}

} // namespace tolvane
