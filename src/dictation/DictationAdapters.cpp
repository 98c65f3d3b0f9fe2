#include "dictation/DictationAdapters.h"

#include "account/KeychainService.h"
#include "account/SessionManager.h"
#include "account/TolvaneAPIError.h"
#include "audio/AudioRecordingService.h"
#include "audio/SoundService.h"
#include "dictation/KeyboardService.h"
#include "dictation/PerplexityService.h"
#include "history/HistoryService.h"
#include "platform/ActiveWindow.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"

namespace tolvane {

bool SessionAdapter::hasService() const { return m_session.hasService(); }

bool SessionAdapter::isSignedIn() const { return m_session.isSignedIn(); }

QCoro::Task<QString> SessionAdapter::validAccessToken(bool forceRefresh)
{
    return m_session.validAccessToken(forceRefresh);
}

void SessionAdapter::openSignInPage() { m_session.openSignInPage(); }

bool SessionAdapter::requiresSignIn(const std::exception_ptr& error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const TolvaneAPIError& apiError) {
        return apiError.kind() == TolvaneAPIError::Kind::unauthorized
               || apiError.kind() == TolvaneAPIError::Kind::notSignedIn;
    } catch (...) {
        return false;
    }
}

RecorderAdapter::RecorderAdapter(AudioRecordingService& recorder, QObject* parent)
    : DictationRecorder(parent), m_recorder(recorder)
{
    connect(&m_recorder, &AudioRecordingService::audioLevelChanged, this, &DictationRecorder::audioLevelChanged);
    connect(&m_recorder, &AudioRecordingService::samplesCaptured, this, &DictationRecorder::samplesCaptured);
}

QCoro::Task<QUrl> RecorderAdapter::startRecording() { return m_recorder.startRecording(); }

QCoro::Task<std::optional<RecordingResult>> RecorderAdapter::stopRecording() { return m_recorder.stopRecording(); }

void RecorderAdapter::deleteRecordingFile() { m_recorder.deleteRecordingFile(); }

TranscriptionEngineType EnginesAdapter::engineType() const { return m_manager.engineType(); }

TranscriptionEngine& EnginesAdapter::activeEngine() { return m_manager.activeEngine(); }

SampleTranscriptionEngine* EnginesAdapter::sampleEngine()
{
    if (m_manager.engineType() != TranscriptionEngineType::onDevice || !m_manager.onDeviceEngine().isLoaded())
        return nullptr;
    return &m_manager.onDeviceEngine();
}

DictationEngines::ModelReadiness EnginesAdapter::modelReadiness() const
{
    using Kind = OnDeviceModelState::Kind;
    const Kind state = m_manager.onDeviceModelState().kind;
    if (m_manager.engineType() != TranscriptionEngineType::onDevice || state == Kind::ready || state == Kind::error)
        return ModelReadiness::ready;
    const ModelDownloadProgress progress = m_manager.downloadProgress();
    return state == Kind::downloading && progress.total > 0 && progress.bytes < progress.total
               ? ModelReadiness::downloading
               : ModelReadiness::loading;
}

int EnginesAdapter::modelDownloadPercent() const
{
    return int(m_manager.downloadProgress().fraction * 100);
}

bool PersonalKeyAdapter::isPersonalKeyActive() const { return m_keychain.isPersonalKeyActive(); }

QString PersonalKeyAdapter::loadAPIKey() const { return m_keychain.loadRequestKey(); }

OpenAITranslator::OpenAITranslator(std::unique_ptr<OpenAIService> service) : m_service(std::move(service)) {}

OpenAITranslator::~OpenAITranslator() = default;

QCoro::Task<QString> OpenAITranslator::translate(QString text, QString targetLanguage, QString apiKey,
                                                 std::optional<QString> context)
{
    return m_service->translate(std::move(text), std::move(targetLanguage), std::move(apiKey), std::move(context));
}

QCoro::Task<QString> ServiceTranslatorAdapter::translate(QString text, QString targetLanguage,
                                                         std::optional<QString> context)
{
    return m_client.translate(std::move(text), std::move(targetLanguage), std::move(context));
}

QCoro::Task<void> OutputAdapter::insertText(QString text) { return m_keyboard.insertText(std::move(text)); }

void OutputAdapter::search(const QString& query) { m_search.search(query); }

void OutputAdapter::addHistoryItem(const HistoryItem& item) { m_history.addItem(item); }

void SoundsAdapter::playStartSound() { m_sounds.playStart(); }

void SoundsAdapter::playEndSound() { m_sounds.playEnd(); }

void SoundsAdapter::playErrorSound() { m_sounds.playError(); }

DictationAdapters::DictationAdapters(const DictationServiceRefs& services)
    : m_services(services),
      m_session(services.session),
      m_engines(services.engines),
      m_personalKey(services.keychain),
      m_serviceTranslator(services.apiClient),
      m_output(services.keyboard, services.search, services.history),
      m_sounds(services.sounds)
{
}

DictationCollaborators DictationAdapters::collaborators(AudioRecordingService& recorder,
                                                        std::unique_ptr<OpenAIService> openAI)
{
    DictationCollaborators collaborators;
    collaborators.recorder = std::make_unique<RecorderAdapter>(recorder);
    collaborators.openAI = std::make_unique<OpenAITranslator>(std::move(openAI));
    collaborators.session = &m_session;
    collaborators.engines = &m_engines;
    collaborators.personalKey = &m_personalKey;
    collaborators.serviceTranslator = &m_serviceTranslator;
    collaborators.output = &m_output;
    collaborators.sounds = &m_sounds;
    collaborators.keyboard = &m_services.keyboard;
    collaborators.preferences = &m_services.preferences;
    collaborators.frontmostApplication = [] { return activeWindowClassName(); };
    return collaborators;
}

TranslationRoutes DictationAdapters::translationRoutes(DirectTranslator& openAI)
{
    return {&m_session, &m_personalKey, &openAI, &m_serviceTranslator};
}

} // namespace tolvane
