#include "app/DictationWiring.h"

#include "account/KeychainService.h"
#include "account/SessionManager.h"
#include "account/TolvaneAPIError.h"
#include "audio/AudioRecordingService.h"
#include "audio/SoundService.h"
#include "history/HistoryService.h"
#include "dictation/KeyboardService.h"
#include "dictation/PerplexityService.h"
#include "platform/ActiveWindow.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"

namespace tolvane {

namespace {

class SessionAdapter : public DictationSession {
public:
    explicit SessionAdapter(SessionManager& session) : m_session(session) {}
    bool isSignedIn() const override { return m_session.isSignedIn(); }
    QCoro::Task<QString> validAccessToken(bool forceRefresh) override { return m_session.validAccessToken(forceRefresh); }
    void openSignInPage() override { m_session.openSignInPage(); }
    bool requiresSignIn(const std::exception_ptr& error) const override
    {
        try {
            std::rethrow_exception(error);
        } catch (const TolvaneAPIError& e) {
            return e.kind() == TolvaneAPIError::Kind::unauthorized || e.kind() == TolvaneAPIError::Kind::notSignedIn;
        } catch (...) {
            return false;
        }
    }

private:
    SessionManager& m_session;
};

class RecorderAdapter : public DictationRecorder {
public:
    explicit RecorderAdapter(AudioRecordingService& recorder) : m_recorder(recorder)
    {
        connect(&recorder, &AudioRecordingService::audioLevelChanged, this, &DictationRecorder::audioLevelChanged);
    }
    QCoro::Task<QUrl> startRecording() override { return m_recorder.startRecording(); }
    QCoro::Task<std::optional<RecordingResult>> stopRecording() override { return m_recorder.stopRecording(); }
    void deleteRecordingFile() override { m_recorder.deleteRecordingFile(); }

private:
    AudioRecordingService& m_recorder;
};

class EnginesAdapter : public DictationEngines {
public:
    explicit EnginesAdapter(TranscriptionEngineManager& engines) : m_engines(engines) {}
    TranscriptionEngineType engineType() const override { return m_engines.engineType(); }
    TranscriptionEngine& activeEngine() override { return m_engines.activeEngine(); }

private:
    TranscriptionEngineManager& m_engines;
};

class PersonalKeyAdapter : public DictationPersonalKey {
public:
    explicit PersonalKeyAdapter(KeychainService& keychain) : m_keychain(keychain) {}
    bool isPersonalKeyActive() const override { return m_keychain.isPersonalKeyActive(); }
    QString loadAPIKey() const override { return m_keychain.loadAPIKey(); }

private:
    KeychainService& m_keychain;
};

// The controller's own OpenAI client.
class OpenAITranslator : public DirectTranslator {
public:
    QCoro::Task<QString> translate(QString text, QString targetLanguage, QString apiKey,
                                   std::optional<QString> context) override
    {
        return m_service.translate(std::move(text), std::move(targetLanguage), std::move(apiKey), std::move(context));
    }

private:
    OpenAIService m_service;
};

class ServiceTranslatorAdapter : public ServiceTranslator {
public:
    explicit ServiceTranslatorAdapter(TolvaneAPIClient& api) : m_api(api) {}
    QCoro::Task<QString> translate(QString text, QString targetLanguage, std::optional<QString> context) override
    {
        return m_api.translate(std::move(text), std::move(targetLanguage), std::move(context));
    }

private:
    TolvaneAPIClient& m_api;
};

class OutputAdapter : public DictationOutput {
public:
    OutputAdapter(KeyboardService& keyboard, PerplexityService& search, HistoryService& history)
        : m_keyboard(keyboard), m_search(search), m_history(history)
    {
    }
    QCoro::Task<void> insertText(QString text) override { return m_keyboard.insertText(std::move(text)); }
    void search(const QString& query) override { m_search.search(query); }
    void addHistoryItem(const HistoryItem& item) override { m_history.addItem(item); }

private:
    KeyboardService& m_keyboard;
    PerplexityService& m_search;
    HistoryService& m_history;
};

class SoundsAdapter : public DictationSounds {
public:
    explicit SoundsAdapter(SoundService& sounds) : m_sounds(sounds) {}
    void playStartSound() override { m_sounds.playStart(); }
    void playEndSound() override { m_sounds.playEnd(); }
    void playErrorSound() override { m_sounds.playError(); }

private:
    SoundService& m_sounds;
};

} // namespace

struct DictationWiring::Adapters {
    explicit Adapters(const DictationServiceSet& s)
        : recorder(std::make_unique<AudioRecordingService>(s.preferences)),
          session(s.session),
          engines(s.engines),
          personalKey(s.keychain),
          serviceTranslator(s.api),
          output(s.keyboard, s.search, s.history),
          sounds(s.sounds)
    {
    }
    std::unique_ptr<AudioRecordingService> recorder;
    SessionAdapter session;
    EnginesAdapter engines;
    PersonalKeyAdapter personalKey;
    ServiceTranslatorAdapter serviceTranslator;
    OutputAdapter output;
    SoundsAdapter sounds;
};

DictationWiring::DictationWiring(DictationServiceSet services)
    : m_services(services), m_adapters(std::make_unique<Adapters>(m_services))
{
}

DictationWiring::~DictationWiring() = default;

AudioRecordingService& DictationWiring::recorder() { return *m_adapters->recorder; }

DictationCollaborators DictationWiring::collaborators()
{
    DictationCollaborators c;
    c.recorder = std::make_unique<RecorderAdapter>(*m_adapters->recorder);
    c.openAI = std::make_unique<OpenAITranslator>();
    c.session = &m_adapters->session;
    c.engines = &m_adapters->engines;
    c.personalKey = &m_adapters->personalKey;
    c.serviceTranslator = &m_adapters->serviceTranslator;
    c.output = &m_adapters->output;
    c.sounds = &m_adapters->sounds;
    c.keyboard = &m_services.keyboard;
    c.preferences = &m_services.preferences;
    c.frontmostApplication = [] { return activeWindowClassName(); };
    return c;
}

} // namespace tolvane
