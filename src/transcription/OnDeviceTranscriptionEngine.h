#pragma once

#include "transcription/ModelDownloader.h"
#include "transcription/TranscriptionEngine.h"

#include <QObject>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace tolvane {

namespace speech {
class WhisperModel;
struct DecodingOptions;
}

// Transcribes on this machine with a Whisper model: the model is downloaded on first use,
// loaded and warmed up by prepare(); inference runs on a worker thread and is awaited, so the
// main thread keeps serving events.
class OnDeviceTranscriptionEngine : public QObject,
                                    public TranscriptionEngine,
                                    public SampleTranscriptionEngine,
                                    public SpokenLanguageDetector {
    Q_OBJECT
public:
    struct Configuration {
        // A model file to use as it is; none: the managed model, downloaded when missing.
        std::optional<QString> modelPath;
        ModelFile model = ModelCatalog::published().recommended();
        QString modelsDirectory = ModelCatalog::modelsDirectory();
        int threads = 2;
    };

    explicit OnDeviceTranscriptionEngine(Configuration configuration, QObject* parent = nullptr);
    ~OnDeviceTranscriptionEngine() override;

    QString displayName() const override { return QStringLiteral("On-Device"); }

    // Downloads (when needed), loads and warms up the model. Returns at once when the model is
    // loaded or a preparation is running. Throws the download or load error.
    QCoro::Task<void> prepare();
    // A cancelled token stops inference at the next decoder step (speech::SpeechError cancelled).
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl audioFile, std::optional<double> duration,
                                                 std::optional<QString> languageCode,
                                                 CancellationToken cancellation = {},
                                                 TranscriptionHints hints = {}) override;
    // The same on samples straight from the recorder, with the same hints. Work ahead of the
    // release runs on a worker of its own, never on the shared pool that a release's
    // transcription needs.
    QCoro::Task<TranscriptionOutcome> transcribeSamples(std::shared_ptr<const std::vector<float>> samples,
                                                        std::optional<QString> languageCode,
                                                        CancellationToken cancellation, TranscriptionHints hints = {},
                                                        Urgency urgency = Urgency::release) override;
    void unload();

    // The language among `among` that the loaded model hears in the file's first 30 s; none while
    // no model is loaded.
    QCoro::Task<std::optional<QString>> detectLanguage(QUrl audioFile, QStringList among,
                                                       CancellationToken cancellation) override;

    // The model file the next prepare() loads; none: the managed default model. Takes effect
    // after unload() when a model is loaded.
    void setModelPath(std::optional<QString> path) { m_configuration.modelPath = std::move(path); }
    // The managed model the next prepare() loads (downloaded when missing) when no path is set.
    void setModel(ModelFile model) { m_configuration.model = std::move(model); }

    bool isPreparing() const { return m_isPreparing; }
    bool isLoaded() const { return m_pipe != nullptr; }
    // The decoding parameters of every on-device transcription (language none: detected, among
    // the hints' candidates when there are any).
    static speech::DecodingOptions decodingOptions(std::optional<QString> language, int threads,
                                                   const TranscriptionHints& hints = {});
    // Beam width of "More accurate"; "Faster" decodes greedily.
    static constexpr int accurateBeamSize = 5;

    // Publishes the download's progress while a model is fetched.
    const ModelDownloader& downloader() const { return m_downloader; }

private:
    QCoro::Task<QString> locateModel();
    speech::DecodingOptions cancellableOptions(const std::optional<QString>& language, const TranscriptionHints& hints,
                                               const CancellationToken& cancellation) const;

    Configuration m_configuration;
    ModelDownloader m_downloader;
    std::shared_ptr<const speech::WhisperModel> m_pipe;
    bool m_isPreparing = false;
    QThreadPool m_aheadWorker;
};

} // namespace tolvane
