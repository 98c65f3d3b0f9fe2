#include "transcription/TranscriptionEngineManager.h"

#include "account/KeychainService.h"
#include "core/FileError.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "transcription/OpenAIService.h"
#include "transcription/TranscriptionError.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace tolvane {
namespace {

const LogHandle& log() { return Logger::shared().transcriptionLogger; }

bool isBusyOrDone(const OnDeviceModelState& state)
{
    return state.kind == OnDeviceModelState::Kind::ready || state.kind == OnDeviceModelState::Kind::downloading;
}

} // namespace

TranscriptionEngineManager::TranscriptionEngineManager(PreferencesStore& preferences, KeychainService& keychain,
                                                       TolvaneAPIClient& apiClient,
                                                       std::unique_ptr<OpenAIService> openAI,
                                                       OnDeviceTranscriptionEngine::Configuration onDevice,
                                                       ModelCatalog catalogue, QObject* parent)
    : QObject(parent),
      m_preferences(preferences),
      m_keychain(keychain),
      m_configuredModelPath(onDevice.modelPath),
      m_models(std::move(catalogue), onDevice.modelsDirectory, preferences),
      m_openAIEngine(std::make_unique<OpenAITranscriptionEngine>(std::move(openAI), keychain)),
      m_onDeviceEngine(std::make_unique<OnDeviceTranscriptionEngine>(std::move(onDevice))),
      m_cloudAPIEngine(std::make_unique<CloudTranscriptionEngine>(apiClient))
{
    // With "auto-detect among", the cloud engines send the language the loaded model hears.
    m_openAIEngine->setLanguageDetector(m_onDeviceEngine.get());
    m_cloudAPIEngine->setLanguageDetector(m_onDeviceEngine.get());
    connect(&m_onDeviceEngine->downloader(), &ModelDownloader::progressChanged, this,
            [this](qint64 bytes, qint64 total, double fraction) { setDownloadProgress({bytes, total, fraction}); });
    connect(&m_preferences, &PreferencesStore::valueChanged, this, [this](const QString& key) {
        if (key == modelPathKey || key == ModelLibrary::chosenModelKey)
            modelChoiceChanged();
    });

    // Only the exact raw value "cloud" chooses the cloud; the first reading is not a change.
    const std::optional<QString> stored = m_preferences.stringValue(engineKey);
    m_engineType = stored && *stored == rawValue(TranscriptionEngineType::cloud) ? TranscriptionEngineType::cloud
                                                                                   : TranscriptionEngineType::onDevice;
    if (m_engineType == TranscriptionEngineType::onDevice)
        startPreparation();
}

TranscriptionEngineManager::~TranscriptionEngineManager() = default;

void TranscriptionEngineManager::setEngineType(TranscriptionEngineType type)
{
    if (type == m_engineType)
        return;
    m_engineType = type;
    m_preferences.setString(engineKey, rawValue(type));
    emit engineTypeChanged(type);
    // Switching to the cloud keeps a loaded model, so coming back is instant.
    if (type == TranscriptionEngineType::onDevice && m_onDeviceModelState.kind != OnDeviceModelState::Kind::ready)
        startPreparation();
}

void TranscriptionEngineManager::setOnDeviceModelState(OnDeviceModelState state)
{
    if (state == m_onDeviceModelState)
        return;
    m_onDeviceModelState = std::move(state);
    emit onDeviceModelStateChanged(m_onDeviceModelState);
}

void TranscriptionEngineManager::setDownloadProgress(ModelDownloadProgress progress)
{
    if (progress == m_downloadProgress)
        return;
    m_downloadProgress = progress;
    emit downloadProgressChanged(progress);
}

TranscriptionEngine& TranscriptionEngineManager::activeEngine()
{
    if (m_engineType == TranscriptionEngineType::onDevice)
        return *m_onDeviceEngine;
    if (m_keychain.isPersonalKeyActive())
        return *m_openAIEngine;
    return *m_cloudAPIEngine;
}

void TranscriptionEngineManager::startPreparation()
{
    // From the event loop, and only while the manager still exists.
    QTimer::singleShot(0, this, [this] { prepareOnDeviceModel(); });
}

std::optional<QString> TranscriptionEngineManager::chosenModelPath() const
{
    const std::optional<QString> chosen = m_preferences.stringValue(modelPathKey);
    if (!chosen || chosen->trimmed().isEmpty())
        return m_configuredModelPath;
    const QFileInfo file(*chosen);
    if (const auto problem = notARegularFile(*chosen))
        throw FileError(*chosen, QStringLiteral("the on-device model file ") + *problem);
    if (!file.isReadable())
        throw FileError(*chosen, QStringLiteral("the on-device model file is not readable"));
    return file.absoluteFilePath();
}

QCoro::Task<void> TranscriptionEngineManager::prepareOnDeviceModel()
{
    if (isBusyOrDone(m_onDeviceModelState))
        co_return;
    QPointer<TranscriptionEngineManager> self(this);
    setDownloadProgress({});
    setOnDeviceModelState(OnDeviceModelState::downloading());
    log().info(QStringLiteral("⬇️ Preparing the on-device recognizer"));

    std::exception_ptr failure;
    try {
        m_onDeviceEngine->setModelPath(chosenModelPath());
        m_onDeviceEngine->setModel(m_models.chosen());
        co_await m_onDeviceEngine->prepare();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure && !m_onDeviceEngine->isLoaded())
        failure = std::make_exception_ptr(TranscriptionError::engineNotReady());

    if (failure) {
        const QString description = describeException(failure);
        setOnDeviceModelState(OnDeviceModelState::error(description));
        log().error(QStringLiteral("❌ Preparing the on-device recognizer failed: ") + description);
    } else {
        setOnDeviceModelState(OnDeviceModelState::ready());
        log().info(QStringLiteral("✅ On-device recognizer ready"));
    }

    if (std::exchange(m_modelChoiceChangedMeanwhile, false))
        modelChoiceChanged();
}

void TranscriptionEngineManager::modelChoiceChanged()
{
    // A preparation under way finishes first; its result is then replaced.
    if (m_onDeviceModelState.kind == OnDeviceModelState::Kind::downloading) {
        m_modelChoiceChangedMeanwhile = true;
        return;
    }
    m_onDeviceEngine->unload();
    setOnDeviceModelState(OnDeviceModelState::idle());
    if (m_engineType == TranscriptionEngineType::onDevice)
        startPreparation();
}

} // namespace tolvane
