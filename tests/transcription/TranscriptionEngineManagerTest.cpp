/*
 * Tests TranscriptionEngineManager. It picks the on-device engine, the personal OpenAI engine or
 * the service cloud engine from the stored choice, the stored key and the usePersonalApiKey
 * switch. It drives the on-device model through idle, downloading and then ready or error. It
 * reloads when the chosen model file changes or falls back to a managed model downloaded from a
 * local repository. Cloud engines get a language heard on the device and a vocabulary prompt. Each
 * test builds its managers with makeManager over one SessionFixture. A model generated in the
 * constructor serves as the local file and as the downloadable managed model. managedModel writes
 * the repository URL into the process-wide PreferencesStore::standard(), and the destructor
 * removes it.
 */
#include "ModelRepository.h"
#include "TestModelWriter.h"
#include "account/KeychainService.h"
#include "core/PreferencesStore.h"
#include "support/SessionFixture.h"
#include "support/TestSupport.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"
#include "transcription/TranscriptionError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

using Kind = OnDeviceModelState::Kind;

// A signed-in account, a keyring, preferences and substitute remote services; managers built
// over them with a small generated model as the on-device model.
class EngineManagerTest : public ::testing::Test {
protected:
    // fx is declared before apiClient, so the fixture's session and preferences exist when the
    // client is built.
    EngineManagerTest() : apiClient(*fx.session, fx.configuration, fx.preferences)
    {
        fx.storeTokens(fx.server.accessToken, fx.server.refreshToken);
        // modelBytes must be filled before writeFile and managedModel read it.
        modelBytes = generatedModel();
        modelFile = writeFile(QStringLiteral("ggml-generated.bin"), modelBytes);
    }
    // The URL lives in the shared standard store, not in fx.preferences; removing it keeps later
    // tests from reaching this test's repository after it is gone.
    ~EngineManagerTest() override { PreferencesStore::standard().remove(QStringLiteral("modelRepositoryURL")); }

    static QByteArray generatedModel()
    {
        const auto bytes = speech::testmodel::makeTestModel(speech::testmodel::TestModelSpec{});
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    }

    // Returns a plain path, because the model path and preference values are paths; tests wrap it
    // in a URL where audio is needed.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = fx.dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // The managed default model lives in a folder of this test and comes from `repository`.
    OnDeviceTranscriptionEngine::Configuration managedModel()
    {
        // The catalogue entry records the generated model's size and SHA-1 hex, and the repository
        // serves those same bytes, so a download passes the check. No modelPath is set, so the
        // model must come from the repository into the models folder.
        OnDeviceTranscriptionEngine::Configuration configuration;
        configuration.model = {QStringLiteral("test"), QStringLiteral("ggml-test.bin"), modelBytes.size(),
                               QCryptographicHash::hash(modelBytes, QCryptographicHash::Sha1).toHex()};
        configuration.modelsDirectory = fx.dir.filePath(QStringLiteral("models"));
        repository.file = modelBytes;
        // Must run before makeManager, so the manager finds the repository URL when it first
        // prepares.
        PreferencesStore::standard().setString(QStringLiteral("modelRepositoryURL"), repository.urlTemplate());
        return configuration;
    }

    // The catalogue holds only the configured model and names it as the default. The OpenAI
    // service's timing is set to Timing{0.05} right after construction.
    std::unique_ptr<TranscriptionEngineManager> makeManager(OnDeviceTranscriptionEngine::Configuration onDevice)
    {
        // The configured model is the catalogue's only one.
        auto manager = std::make_unique<TranscriptionEngineManager>(
            fx.preferences, fx.keychain, apiClient, std::make_unique<OpenAIService>(fx.configuration), onDevice,
            ModelCatalog({onDevice.model}, onDevice.model.name));
        manager->openAIEngine().openAIService().setTiming(Timing{0.05});
        return manager;
    }
    // With modelPath pointing at the file written in the constructor, preparation loads a local
    // file and downloads nothing.
    std::unique_ptr<TranscriptionEngineManager> makeManager()
    {
        OnDeviceTranscriptionEngine::Configuration onDevice;
        onDevice.modelPath = modelFile;
        return makeManager(onDevice);
    }

    // Ready and error are the two end states of a preparation, so waitUntil uses this to know when
    // to stop.
    static bool settled(const TranscriptionEngineManager& manager)
    {
        const Kind kind = manager.onDeviceModelState().kind;
        return kind == Kind::ready || kind == Kind::error;
    }
    // Counts the downloading notifications the spy saw. Each preparation in these tests emits one,
    // so the count equals the number of preparations started.
    static int preparations(const QSignalSpy& states)
    {
        int count = 0;
        for (const auto& arguments : states)
            count += arguments.at(0).value<OnDeviceModelState>().kind == Kind::downloading;
        return count;
    }

    test::SessionFixture fx;
    TolvaneAPIClient apiClient;
    test::ModelRepository repository;
    QByteArray modelBytes;
    QString modelFile;
};

// Runs all 6 × 2 × 3 = 36 combinations. Only the exact value "cloud" selects the cloud; "Cloud",
// "CLOUD ", "whisper", "onDevice" and an absent value all select on-device. In the cloud, a stored
// key selects the OpenAI engine unless the switch is explicitly false; otherwise the service
// engine is used.
TEST_F(EngineManagerTest, StoredChoiceKeyAndSwitchPickTheEngine)
{
    const QString cloud = QStringLiteral("cloud");
    const std::optional<QString> storedValues[] = {std::nullopt, cloud, QStringLiteral("Cloud"),
                                                   QStringLiteral("onDevice"), QStringLiteral("CLOUD "),
                                                   QStringLiteral("whisper")};
    const std::optional<bool> switchValues[] = {std::nullopt, true, false};
    for (const auto& stored : storedValues) {
        for (const bool keyStored : {true, false}) {
            for (const auto& usePersonal : switchValues) {
                const QString label = QStringLiteral("stored=%1 key=%2 usePersonalApiKey=%3")
                                          .arg(stored.value_or(QStringLiteral("<absent>")), keyStored ? "yes" : "no",
                                               usePersonal ? (*usePersonal ? "true" : "false") : "<absent>");
                SCOPED_TRACE(label.toStdString());
                if (stored)
                    fx.preferences.setString(TranscriptionEngineManager::engineKey, *stored);
                else
                    fx.preferences.remove(TranscriptionEngineManager::engineKey);
                if (usePersonal)
                    fx.preferences.setBool(QStringLiteral("usePersonalApiKey"), *usePersonal);
                else
                    fx.preferences.remove(QStringLiteral("usePersonalApiKey"));
                if (keyStored)
                    fx.keychain.storeAPIKey(fx.server.openAIKey);
                else
                    fx.keychain.removeAPIKey();

                // The spy is set up before construction, so any value the manager writes back
                // while reading the choice would be caught.
                QSignalSpy writes(&fx.preferences, &PreferencesStore::valueChanged);
                const auto manager = makeManager();
                const bool isCloud = stored == cloud;
                TranscriptionEngine* expected = &manager->onDeviceEngine();
                if (isCloud)
                    expected = keyStored && usePersonal != false ? static_cast<TranscriptionEngine*>(&manager->openAIEngine())
                                                                 : &manager->cloudAPIEngine();
                EXPECT_EQ(manager->engineType(), isCloud ? TranscriptionEngineType::cloud : TranscriptionEngineType::onDevice);
                EXPECT_EQ(&manager->activeEngine(), expected);
                // The constructor leaves the state idle. After 1 ms of event loop the on-device
                // choice has started preparing, while the cloud choice stays idle.
                EXPECT_EQ(manager->onDeviceModelState().kind, Kind::idle); // preparation starts from the event loop
                test::processEventsFor(1ms);
                EXPECT_EQ(manager->onDeviceModelState().kind == Kind::idle, isCloud);
                EXPECT_TRUE(writes.isEmpty()); // reading the choice writes nothing back
            }
        }
    }
    fx.keychain.removeAPIKey();
}

// activeEngine reads the key on every call, and an engine already handed out checks the key again
// when it transcribes. Both cloud engines call themselves "Cloud". The 4000-byte dummy file is
// enough for the substitute services.
TEST_F(EngineManagerTest, EnginesForwardToTheirServicesAndReadTheKeyEachTime)
{
    fx.preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
    const auto manager = makeManager();
    const QUrl audio = QUrl::fromLocalFile(writeFile(QStringLiteral("clip.m4a"), QByteArray(4000, 'a')));

    fx.keychain.storeAPIKey(fx.server.openAIKey);
    TranscriptionEngine& personal = manager->activeEngine();
    ASSERT_EQ(&personal, &manager->openAIEngine());
    EXPECT_EQ(personal.displayName(), QStringLiteral("Cloud"));
    EXPECT_EQ(test::run(personal.transcribe(audio, 2.0, QStringLiteral("en"))).text, fx.server.transcript);
    EXPECT_EQ(fx.server.requestCount("/v1/audio/transcriptions"), 1);

    // Deleted after the engine was chosen: the engine notices at transcription time.
    fx.keychain.removeAPIKey();
    // Without a key the held engine must throw noApiKey before any request; ADD_FAILURE catches
    // the case where nothing is thrown.
    try {
        test::run(personal.transcribe(audio, 2.0, std::nullopt));
        ADD_FAILURE() << "transcribed without a key";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::noApiKey);
    }
    EXPECT_EQ(fx.server.requestCount("/v1/audio/transcriptions"), 1);

    TranscriptionEngine& service = manager->activeEngine();
    ASSERT_EQ(&service, &manager->cloudAPIEngine());
    EXPECT_EQ(service.displayName(), QStringLiteral("Cloud"));
    const TranscriptionOutcome outcome = test::run(service.transcribe(audio, 2.0, QStringLiteral("en")));
    EXPECT_EQ(outcome.text, fx.server.transcript);
    EXPECT_EQ(fx.server.requestCount("/api/transcribe"), 1);
}

TEST_F(EngineManagerTest, SwitchingPreparesOnceAndKeepsTheModelForTheWayBack)
{
    fx.preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
    const auto manager = makeManager();
    QSignalSpy states(manager.get(), &TranscriptionEngineManager::onDeviceModelStateChanged);
    QSignalSpy types(manager.get(), &TranscriptionEngineManager::engineTypeChanged);
    QSignalSpy writes(&fx.preferences, &PreferencesStore::valueChanged);

    // Setting the type it already has stores nothing and emits nothing.
    manager->setEngineType(TranscriptionEngineType::cloud); // unchanged: nothing stored, nothing started
    test::processEventsFor(1ms);
    EXPECT_TRUE(writes.isEmpty());
    EXPECT_TRUE(types.isEmpty());

    manager->setEngineType(TranscriptionEngineType::onDevice);
    EXPECT_EQ(fx.preferences.stringValue(TranscriptionEngineManager::engineKey), QStringLiteral("onDevice"));
    EXPECT_EQ(types.size(), 1);
    // The preparation starts from the event loop, so the state becomes downloading only after the
    // loop has run.
    test::processEventsFor(1ms);
    ASSERT_EQ(manager->onDeviceModelState().kind, Kind::downloading);
    // Back and forth while the preparation runs starts no second one.
    manager->setEngineType(TranscriptionEngineType::cloud);
    manager->setEngineType(TranscriptionEngineType::onDevice);
    // prepareOnDeviceModel joins the preparation already running, so the quick cloud and back
    // switch above leaves preparations at 1.
    test::run(manager->prepareOnDeviceModel());
    ASSERT_TRUE(test::waitUntil([&] { return settled(*manager); }, 30s));
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::ready);
    EXPECT_EQ(&manager->activeEngine(), &manager->onDeviceEngine());

    // To the cloud and back: the model stays loaded and is not prepared again.
    manager->setEngineType(TranscriptionEngineType::cloud);
    EXPECT_EQ(fx.preferences.stringValue(TranscriptionEngineManager::engineKey), QStringLiteral("cloud"));
    EXPECT_TRUE(manager->onDeviceEngine().isLoaded());
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::ready);
    manager->setEngineType(TranscriptionEngineType::onDevice);
    test::run(manager->prepareOnDeviceModel());
    test::processEventsFor(10ms);
    EXPECT_EQ(preparations(states), 1);
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::ready);
    // Five type changes: onDevice, cloud, onDevice, cloud, onDevice. The second return to onDevice
    // found the model loaded and prepared nothing.
    EXPECT_EQ(types.size(), 5);
}

TEST_F(EngineManagerTest, FailedPreparationIsAStateAndSwitchingBackRetries)
{
    const QString missing = fx.dir.filePath(QStringLiteral("no-such-model.bin"));
    // The stored model path overrides the configured modelPath, so preparation fails on a file
    // that is not there.
    fx.preferences.setString(TranscriptionEngineManager::modelPathKey, missing);
    const test::LogCapture log;
    const auto manager = makeManager();
    QSignalSpy states(manager.get(), &TranscriptionEngineManager::onDeviceModelStateChanged);
    ASSERT_TRUE(test::waitUntil([&] { return settled(*manager); }));
    ASSERT_EQ(manager->onDeviceModelState().kind, Kind::error);
    const QString message = manager->onDeviceModelState().message;
    // The error message names the missing path, and the log shows the start and the failure with
    // the same message.
    EXPECT_TRUE(message.contains(missing)) << message.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("⬇️ Preparing the on-device recognizer")));
    EXPECT_TRUE(log.contains(QStringLiteral("❌ Preparing the on-device recognizer failed: ") + message));
    EXPECT_NO_THROW(test::run(manager->prepareOnDeviceModel())); // never fails to its caller

    manager->setEngineType(TranscriptionEngineType::cloud);
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::error); // left alone by the cloud
    manager->setEngineType(TranscriptionEngineType::onDevice);
    // Three preparations: the first one, the prepareOnDeviceModel call above, and switching back
    // to on-device.
    ASSERT_TRUE(test::waitUntil([&] { return preparations(states) == 3 && settled(*manager); }));
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::error);

    // The settings window's Retry after the file appeared.
    QFile::copy(modelFile, missing);
    // Mirrors the settings window's Retry: unload, reset to idle, then prepare. After test::run
    // returns the state is already ready.
    manager->onDeviceEngine().unload();
    manager->setOnDeviceModelState(OnDeviceModelState::idle());
    test::run(manager->prepareOnDeviceModel());
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::ready);
    EXPECT_TRUE(log.contains(QStringLiteral("✅ On-device recognizer ready")));
}

// The user's own model file replaces the managed default: nothing is downloaded. A chosen
// file that cannot be read is an error naming it; clearing the choice goes back to the
// managed model, downloaded with progress.
TEST_F(EngineManagerTest, ChosenModelFileReplacesTheManagedModel)
{
    // managedModel comes first so the repository URL is stored before the manager starts.
    const OnDeviceTranscriptionEngine::Configuration managed = managedModel();
    fx.preferences.setString(TranscriptionEngineManager::modelPathKey, modelFile);
    const auto manager = makeManager(managed);
    QSignalSpy progress(manager.get(), &TranscriptionEngineManager::downloadProgressChanged);
    ASSERT_TRUE(test::waitUntil([&] { return settled(*manager); }, 30s));
    EXPECT_EQ(manager->onDeviceModelState().kind, Kind::ready) << manager->onDeviceModelState().message.toStdString();
    // rangeHeaders records each download request to the repository; empty means nothing was
    // fetched.
    EXPECT_TRUE(repository.rangeHeaders.isEmpty());
    EXPECT_FALSE(QDir(managed.modelsDirectory).exists(QStringLiteral("ggml-test.bin")));
    EXPECT_TRUE(progress.isEmpty());

    const QString fifo = fx.dir.filePath(QStringLiteral("model.fifo"));
    // Creates a real named pipe with mode 0600 so the FIFO case below has a file of that type.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Each unusable path is paired with part of its expected error. The damaged-file text uses a
    // typographic apostrophe and must match it exactly.
    const struct {
        QString path;
        QString expected; // part of the error
    } unusable[] = {
        {fx.dir.filePath(QStringLiteral("gone.bin")), QStringLiteral("does not exist")},
        {fx.dir.path(), QStringLiteral("is a directory")},
        {fifo, QStringLiteral("is a named pipe (FIFO)")}, // never opened: reading it would wait forever
        {QStringLiteral("/dev/zero"), QStringLiteral("is a character device")},
        {writeFile(QStringLiteral("damaged.bin"), "not a model"), QStringLiteral("couldn’t be opened")},
    };
    // Only the preference is changed in each round; the manager reloads on its own. It reaches
    // error with a message naming the path and the reason, and leaves no model loaded.
    for (const auto& c : unusable) {
        // A change of the preference alone reloads.
        fx.preferences.setString(TranscriptionEngineManager::modelPathKey, c.path);
        ASSERT_TRUE(test::waitUntil([&] { return manager->onDeviceModelState().kind == Kind::error; }, 30s)) << c.path.toStdString();
        const QString message = manager->onDeviceModelState().message;
        EXPECT_TRUE(message.contains(c.path) && message.contains(c.expected)) << message.toStdString();
        EXPECT_FALSE(manager->onDeviceEngine().isLoaded());
    }
    EXPECT_TRUE(repository.rangeHeaders.isEmpty());

    // Removing the path falls back to the managed model. One download request fetches it into the
    // models folder. The last progress reports every byte at fraction 1.0, and downloadProgress()
    // returns that same value.
    fx.preferences.remove(TranscriptionEngineManager::modelPathKey);
    ASSERT_TRUE(test::waitUntil([&] { return manager->onDeviceModelState().kind == Kind::ready; }, 30s))
        << manager->onDeviceModelState().message.toStdString();
    EXPECT_EQ(repository.rangeHeaders.size(), 1);
    EXPECT_TRUE(QDir(managed.modelsDirectory).exists(QStringLiteral("ggml-test.bin")));
    ASSERT_FALSE(progress.isEmpty());
    const auto last = progress.last().at(0).value<ModelDownloadProgress>();
    EXPECT_EQ(last.bytes, modelBytes.size());
    EXPECT_DOUBLE_EQ(last.fraction, 1.0);
    EXPECT_EQ(manager->downloadProgress(), last);
}

} // namespace

namespace {

// The value of a multipart body's part, when it has that part.
std::optional<QByteArray> partValue(const QByteArray& body, const QByteArray& name)
{
    // Matches a part's header ending right before its blank line, so the file part, whose name is
    // followed by a filename, never matches. For a body holding name="language", a blank line,
    // then de and CRLF, it returns "de". Only the first such part is read, and the value stops at
    // the first CRLF.
    const QByteArray head = "name=\"" + name + "\"\r\n\r\n";
    const qsizetype start = body.indexOf(head);
    if (start < 0)
        return std::nullopt;
    const qsizetype from = start + head.size();
    return body.mid(from, body.indexOf("\r\n", from) - from);
}

} // namespace

// "Auto-detect among" with a cloud engine: the language the loaded model hears among the user's
// languages goes with the request; without a loaded model, or when the audio cannot be heard,
// none does, and a language the user set goes as it is. The vocabulary goes along as the prompt.
TEST_F(EngineManagerTest, CloudEnginesSendTheLanguageHeardOnDeviceAndTheVocabulary)
{
    // Covers both cloud engines: the personal one while a key is stored, then the service engine
    // once it is removed.
    fx.preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
    const auto manager = makeManager();
    const QString tone = fx.dir.filePath(QStringLiteral("tone.wav"));
    // Needs sox on the PATH. The -R flag makes the output repeatable; the result is a 2-second 16
    // kHz mono 16-bit tone with tremolo.
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"), {"-R", "-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth",
                                                        "2", "sine", "300", "tremolo", "2", "100"}),
              0);
    const QUrl audio = QUrl::fromLocalFile(tone);
    const QUrl notAudio = QUrl::fromLocalFile(writeFile(QStringLiteral("clip.m4a"), QByteArray(4000, 'a')));
    // The vocabulary is "Zyntrax" and the user's languages are de and fr.
    const TranscriptionHints hints{QStringLiteral("Zyntrax"), {QStringLiteral("de"), QStringLiteral("fr")}, false};
    const auto lastLanguage = [&](const QByteArray& path) {
        return partValue(fx.server.requests(path).back().body, "language");
    };

    fx.keychain.storeAPIKey(fx.server.openAIKey);
    TranscriptionEngine& personal = manager->activeEngine();
    ASSERT_EQ(&personal, &manager->openAIEngine());
    test::run(personal.transcribe(audio, 2.0, std::nullopt, {}, hints));
    // No model is loaded yet, so no language is sent, but the vocabulary still goes as the prompt.
    EXPECT_EQ(lastLanguage("/v1/audio/transcriptions"), std::nullopt); // no model loaded
    EXPECT_EQ(partValue(fx.server.requests("/v1/audio/transcriptions").back().body, "prompt"), "Zyntrax");

    // With the model ready, the language detected among de and fr goes with the request. A
    // language set by the caller, here en, goes as it is.
    test::run(manager->prepareOnDeviceModel());
    ASSERT_EQ(manager->onDeviceModelState().kind, Kind::ready);
    test::run(personal.transcribe(audio, 2.0, std::nullopt, {}, hints));
    const auto heard = lastLanguage("/v1/audio/transcriptions");
    EXPECT_TRUE(heard == "de" || heard == "fr") << heard.value_or("<none>").constData();
    test::run(personal.transcribe(audio, 2.0, QStringLiteral("en"), {}, hints));
    EXPECT_EQ(lastLanguage("/v1/audio/transcriptions"), "en");
    const test::LogCapture log;
    // Detection on a file that cannot be decoded logs a warning, and the transcription is still
    // sent, without a language.
    test::run(personal.transcribe(notAudio, 2.0, std::nullopt, {}, hints));
    EXPECT_EQ(lastLanguage("/v1/audio/transcriptions"), std::nullopt);
    const QStringList lines = log.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("⚠️ On-device language detection failed: cannot decode audio file"));
    })) << lines.join(QLatin1Char('\n')).toStdString();
    // Without hints there is no set of languages to detect among, so no language part is sent.
    test::run(personal.transcribe(audio, 2.0, std::nullopt));
    EXPECT_EQ(lastLanguage("/v1/audio/transcriptions"), std::nullopt); // no set of languages

    fx.keychain.removeAPIKey();
    TranscriptionEngine& service = manager->activeEngine();
    ASSERT_EQ(&service, &manager->cloudAPIEngine());
    // The service engine sends the same detected language and the same prompt for the same audio
    // as the personal engine did.
    test::run(service.transcribe(audio, 2.0, std::nullopt, {}, hints));
    EXPECT_EQ(lastLanguage("/api/transcribe"), heard);
    EXPECT_EQ(partValue(fx.server.requests("/api/transcribe").back().body, "prompt"), "Zyntrax");
}
