#pragma once

// Stand-ins for the services around the dictation controller, each recording what it was
// asked and answering as the test scripts it. Gates hold an answer back until opened.

#include "core/Error.h"
#include "dictation/DictationCollaborators.h"
#include "platform/ModifierEvents.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <vector>

namespace tolvane::test {

// A desktop where no key monitor can run: tests drive the key service by hand.
class NoDesktop : public ModifierMonitorPlatform {
public:
    bool canMonitor() const override { return false; }
    std::unique_ptr<ModifierEventSource> startSource() override { return nullptr; }
    QString permissionInstructions() const override { return {}; }
};

class Gate {
public:
    Gate() { m_promise.start(); }
    QCoro::Task<void> wait()
    {
        if (!m_open)
            co_await m_promise.future();
    }
    void open()
    {
        if (!std::exchange(m_open, true))
            m_promise.finish();
    }

private:
    QPromise<void> m_promise;
    bool m_open = false;
};

struct TestError : Error {
    QString text;
    bool signIn = false;
    explicit TestError(QString t, bool requiresSignIn = false) : text(std::move(t)), signIn(requiresSignIn) {}
    QString localizedDescription() const override { return text; }
};

class FakeSession : public DictationSession {
public:
    bool service = true;
    bool signedIn = true;
    std::optional<TestError> tokenError;
    std::shared_ptr<Gate> tokenGate;
    int tokenRequests = 0;
    int signInPagesOpened = 0;

    bool hasService() const override { return service; }
    bool isSignedIn() const override { return signedIn; }
    QCoro::Task<QString> validAccessToken(bool) override
    {
        ++tokenRequests;
        if (auto gate = tokenGate)
            co_await gate->wait();
        if (tokenError)
            throw *tokenError;
        co_return QStringLiteral("token");
    }
    void openSignInPage() override { ++signInPagesOpened; }
    bool requiresSignIn(const std::exception_ptr& error) const override
    {
        try {
            std::rethrow_exception(error);
        } catch (const TestError& e) {
            return e.signIn;
        } catch (...) {
            return false;
        }
    }
};

class FakeRecorder : public DictationRecorder {
public:
    std::optional<TestError> startError;
    bool discard = false;
    double duration = 2.5;
    std::shared_ptr<Gate> stopGate;
    int starts = 0;
    int stops = 0;
    std::vector<QString> deletedFiles;

    QString currentFile() const { return m_current; }

    QCoro::Task<QUrl> startRecording() override
    {
        ++starts;
        if (startError)
            throw *startError;
        m_current = m_dir.filePath(QStringLiteral("recording_%1.m4a").arg(starts));
        QFile f(m_current);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(4096, 'a'));
        co_return QUrl::fromLocalFile(m_current);
    }
    QCoro::Task<std::optional<RecordingResult>> stopRecording() override
    {
        ++stops;
        if (auto gate = stopGate)
            co_await gate->wait();
        if (discard || m_current.isEmpty())
            co_return std::nullopt;
        co_return RecordingResult{QUrl::fromLocalFile(m_current), duration};
    }
    void deleteRecordingFile() override
    {
        if (m_current.isEmpty())
            return;
        QFile::remove(m_current);
        deletedFiles.push_back(std::exchange(m_current, QString()));
    }

private:
    QTemporaryDir m_dir;
    QString m_current;
};

class FakeEngine : public TranscriptionEngine {
public:
    QString text = QStringLiteral("hello world");
    std::optional<TestError> error;
    std::shared_ptr<Gate> gate;
    std::vector<std::optional<QString>> languages;
    std::vector<TranscriptionHints> hints;
    std::vector<QUrl> files;

    QString displayName() const override { return QStringLiteral("On-Device"); }
    QCoro::Task<TranscriptionOutcome> transcribe(QUrl file, std::optional<double>, std::optional<QString> language,
                                                 CancellationToken, TranscriptionHints given) override
    {
        files.push_back(file);
        languages.push_back(language);
        hints.push_back(given);
        if (auto g = gate)
            co_await g->wait();
        if (error)
            throw *error;
        co_return TranscriptionOutcome{text, std::nullopt, std::nullopt};
    }
};

class FakeEngines : public DictationEngines {
public:
    FakeEngine engine;
    TranscriptionEngineType type = TranscriptionEngineType::onDevice;
    ModelReadiness readiness = ModelReadiness::ready;
    int downloadPercent = 0;
    TranscriptionEngineType engineType() const override { return type; }
    TranscriptionEngine& activeEngine() override { return engine; }
    ModelReadiness modelReadiness() const override { return readiness; }
    int modelDownloadPercent() const override { return downloadPercent; }
};

class FakePersonalKey : public DictationPersonalKey {
public:
    bool active = false;
    std::optional<TestError> loadError;
    bool isPersonalKeyActive() const override { return active; }
    QString loadAPIKey() const override
    {
        if (loadError)
            throw *loadError;
        return QStringLiteral("sk-test");
    }
};

struct TranslationCall {
    QString text, target, apiKey;
    std::optional<QString> context;
};

class FakeTranslator : public DirectTranslator, public ServiceTranslator {
public:
    std::optional<TestError> error;
    std::shared_ptr<Gate> gate;
    std::vector<TranslationCall> calls;

    QCoro::Task<QString> translate(QString text, QString target, QString apiKey, std::optional<QString> context) override
    {
        return answer({text, target, apiKey, context});
    }
    QCoro::Task<QString> translate(QString text, QString target, std::optional<QString> context) override
    {
        return answer({text, target, {}, context});
    }

private:
    QCoro::Task<QString> answer(TranslationCall call)
    {
        calls.push_back(call);
        if (auto g = gate)
            co_await g->wait();
        if (error)
            throw *error;
        co_return QStringLiteral("[") + call.target + QStringLiteral("] ") + call.text;
    }
};

// Forwards to a translator the test keeps, since the controller owns its direct translator.
class DirectTranslatorHandle : public DirectTranslator {
public:
    explicit DirectTranslatorHandle(FakeTranslator& t) : m_t(t) {}
    QCoro::Task<QString> translate(QString text, QString target, QString key, std::optional<QString> ctx) override
    {
        return static_cast<DirectTranslator&>(m_t).translate(text, target, key, ctx);
    }

private:
    FakeTranslator& m_t;
};

class FakeOutput : public DictationOutput {
public:
    std::vector<QString> inserted;
    std::vector<QString> searches;
    std::vector<HistoryItem> history;
    QCoro::Task<void> insertText(QString text) override
    {
        inserted.push_back(text);
        co_return;
    }
    void search(const QString& query) override { searches.push_back(query); }
    void addHistoryItem(const HistoryItem& item) override { history.push_back(item); }
};

class FakeSounds : public DictationSounds {
public:
    QStringList played;
    void playStartSound() override { played << QStringLiteral("start"); }
    void playEndSound() override { played << QStringLiteral("end"); }
    void playErrorSound() override { played << QStringLiteral("error"); }
};

// Every scripted collaborator of the dictation controller, handed out around the key service
// and preferences store the test owns. The controller will own the recorder; `recorder`
// keeps a view of it.
struct ScriptedCollaborators {
    FakeSession session;
    FakeRecorder* recorder = nullptr;
    FakeEngines engines;
    FakePersonalKey personalKey;
    FakeTranslator directTranslator;
    FakeTranslator serviceTranslator;
    FakeOutput output;
    FakeSounds sounds;

    // `realEngines` and `realRecorder` replace the scripted ones where a test runs real ones
    // (`recorder` is null then).
    DictationCollaborators wire(KeyboardService& keyboard, PreferencesStore& preferences,
                                DictationEngines* realEngines = nullptr,
                                std::unique_ptr<DictationRecorder> realRecorder = nullptr)
    {
        DictationCollaborators services;
        if (realRecorder) {
            services.recorder = std::move(realRecorder);
        } else {
            auto recorderOwned = std::make_unique<FakeRecorder>();
            recorder = recorderOwned.get();
            services.recorder = std::move(recorderOwned);
        }
        services.openAI = std::make_unique<DirectTranslatorHandle>(directTranslator);
        services.session = &session;
        services.engines = realEngines ? realEngines : &engines;
        services.personalKey = &personalKey;
        services.serviceTranslator = &serviceTranslator;
        services.output = &output;
        services.sounds = &sounds;
        services.keyboard = &keyboard;
        services.preferences = &preferences;
        return services;
    }
};

} // namespace tolvane::test
