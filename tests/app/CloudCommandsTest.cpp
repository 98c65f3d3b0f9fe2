/*
 * Runs the built `tolvane` program as a child process against substitute HTTP services that this
 * test process hosts, and checks its exit code, output and the requests the stub received. Each
 * test starts from an empty keyring and stores a personal OpenAI key or account tokens to pick the
 * route. `tolvane()` builds the child's environment so the program reaches only the stub, and
 * reads its config from a temporary folder. The tests then compare stdout against the stub's
 * canned transcript or translation, and inspect the request bodies and headers the stub recorded.
 */
#include "account/KeychainService.h"
#include "account/SessionManager.h"
#include "core/PreferencesStore.h"
#include "platform/SecretStore.h"
#include "support/StubHttpServer.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// Outcome of one run. `exitCode` stays -1 unless the process result overwrites it.
struct CommandResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the real `tolvane` program against the substitute services, with the test
// session's keyring, while this process keeps serving requests.
class CloudCommandsTest : public ::testing::Test {
protected:
    // `preferences` needs `dir`, and `keychain` needs `preferences`. The member declaration order
    // below makes them exist in that order.
    CloudCommandsTest()
        : preferences(dir.filePath(QStringLiteral("defaults.json")))
        , keychain(makeSecretServiceStore(), preferences) // the application's own service name
    {
        // Clears entries on construction as well as destruction, so a key or token left by an
        // earlier crashed run cannot change the route a test expects.
        clearKeychain();
    }
    ~CloudCommandsTest() override { clearKeychain(); }

    void clearKeychain()
    {
        // Removes the API key account and both session token accounts: every entry these tests
        // write.
        for (const QString& account :
             {keychain.account, SessionManager::accessTokenAccount, SessionManager::refreshTokenAccount})
            keychain.removeValue(account);
    }

    // `withService` false runs Tolvane locally, as shipped: no service, OpenAI still on the stub.
    CommandResult tolvane(const QStringList& arguments, bool withService = true)
    {
        QProcess process;
        // Starts from the inherited environment. The OpenAI base URL always points at the stub, so
        // no run can reach the real service.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLVANE_OPENAI_BASE_URL"), server.baseUrl().toString());
        // Removes the service variables first, so values inherited from the developer's shell
        // never leak into a run with `withService` false.
        for (const char* name : {"TOLVANE_WEB_BASE_URL", "TOLVANE_AUTH_BASE_URL", "TOLVANE_AUTH_KEY"})
            environment.remove(QString::fromLatin1(name));
        if (withService) {
            for (const char* name : {"TOLVANE_WEB_BASE_URL", "TOLVANE_AUTH_BASE_URL"})
                environment.insert(QString::fromLatin1(name), server.baseUrl().toString());
            environment.insert(QStringLiteral("TOLVANE_AUTH_KEY"), server.authKey);
        }
        // Points the config home at the temporary folder, so the child never reads or writes the
        // user's real settings.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        process.setProcessEnvironment(environment);
        // The binary is located through `TOLVANE_BUILD_DIR`, which the test run must set.
        process.start(qEnvironmentVariable("TOLVANE_BUILD_DIR") + QStringLiteral("/src/app/tolvane"), arguments);
        EXPECT_TRUE(process.waitForStarted());
        // Waits up to 20 seconds for the child to end. Output is read only afterwards, so both
        // streams are complete.
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Writes a few placeholder bytes to the same path on each call, so repeated calls overwrite
    // one file. It suits only routes that do not inspect the audio.
    QString audioFile()
    {
        const QString path = dir.filePath(QStringLiteral("speech.m4a"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("fake audio");
        return path;
    }

    // Declared first because `preferences` takes its file path from it.
    QTemporaryDir dir;
    PreferencesStore preferences;
    KeychainService keychain;
    test::SubstituteServices server;
};

} // namespace

TEST_F(CloudCommandsTest, TranscribeWithThePersonalKey)
{
    // With no key stored, the run fails with exit code 1 and sends nothing.
    CommandResult result = tolvane({"transcribe", audioFile(), "--engine", "openai", "--language", "de"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("OpenAI API key not configured. Please add your API key in Settings.")) << result.err.toStdString();

    keychain.storeAPIKey(server.openAIKey);
    result = tolvane({"transcribe", audioFile(), "--engine", "openai", "--language", "de"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, server.transcript + "\n");
    ASSERT_EQ(server.requestCount("/v1/audio/transcriptions"), 1);
    // The multipart body must carry a `language` field with `de`. Without `--prompt`, no `prompt`
    // field appears at all.
    EXPECT_TRUE(server.requests("/v1/audio/transcriptions")[0].body.contains("name=\"language\"\r\n\r\nde\r\n"));
    EXPECT_FALSE(server.requests("/v1/audio/transcriptions")[0].body.contains("name=\"prompt\""));
    // The key must not appear in the program's error output.
    EXPECT_FALSE(result.err.contains(server.openAIKey));

    // A non-ASCII prompt must reach the body as UTF-8, which is why the expected bytes come from
    // `toUtf8()`.
    result = tolvane({"transcribe", audioFile(), "--prompt", "Siobhán Quigley", "--engine", "openai"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_EQ(server.requestCount("/v1/audio/transcriptions"), 2);
    EXPECT_TRUE(server.requests("/v1/audio/transcriptions")[1].body.contains(
        QStringLiteral("name=\"prompt\"\r\n\r\nSiobhán Quigley\r\n").toUtf8()));
}

TEST_F(CloudCommandsTest, TranscribeWithTheAccount)
{
    // The duration is measured from the file, so this one must be real audio.
    const QString clip = dir.filePath(QStringLiteral("clip.m4a"));
    // Generates a 0.5 s AAC sine tone with ffmpeg, which must be on PATH, because the cloud route
    // measures duration from the file.
    ASSERT_EQ(QProcess::execute("ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac", clip}), 0);
    CommandResult result = tolvane({"transcribe", clip, "--engine", "cloud"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("Sign in to use this feature.")) << result.err.toStdString();

    // Storing both tokens signs the program in.
    keychain.storeValue(SessionManager::accessTokenAccount, server.accessToken);
    keychain.storeValue(SessionManager::refreshTokenAccount, server.refreshToken);
    result = tolvane({"transcribe", clip, "--engine", "cloud"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, server.transcript + "\n");
    ASSERT_EQ(server.requestCount("/api/transcribe"), 1);
    // Every cloud request must carry the build's version in `x-app-version`.
    EXPECT_EQ(server.requests("/api/transcribe")[0].header("x-app-version"), PROJECT_VERSION_TEXT);

    result = tolvane({"transcribe", clip, "--engine", "cloud", "--prompt", "Zyntrax"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_EQ(server.requestCount("/api/transcribe"), 2);
    EXPECT_TRUE(server.requests("/api/transcribe")[1].body.contains("name=\"prompt\"\r\n\r\nZyntrax\r\n"));
}

TEST_F(CloudCommandsTest, TranslateFollowsTheRouteOfDictation)
{
    keychain.storeValue(SessionManager::accessTokenAccount, server.accessToken);
    keychain.storeValue(SessionManager::refreshTokenAccount, server.refreshToken);
    CommandResult result = tolvane({"translate", "good morning", "--to", "German", "--context", "I am a baker"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, server.translation + "\n");
    ASSERT_EQ(server.requestCount("/api/translate"), 1);
    // The `--context` text travels as `personalizationContext` in the JSON body.
    EXPECT_EQ(QJsonDocument::fromJson(server.requests("/api/translate")[0].body).object()["personalizationContext"],
              "I am a baker");

    keychain.storeAPIKey(server.openAIKey); // an active personal key takes over
    result = tolvane({"translate", "good morning", "--to", "German"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // With both tokens and a key stored, the request goes to the chat completions route, and the
    // account route's count stays at 1.
    EXPECT_EQ(server.requestCount("/v1/chat/completions"), 1);
    EXPECT_EQ(server.requestCount("/api/translate"), 1);

    // Missing `--to` is a usage error, exit code 2.
    EXPECT_EQ(tolvane({"translate", "good morning"}).exitCode, 2);
}

// Without a service and without a personal key, what needs the service says what to set up and
// sends nothing anywhere.
TEST_F(CloudCommandsTest, LocalUseWithoutAKeyNamesWhatToSetUp)
{
    const QString setUp = QStringLiteral("Add your OpenAI key in Settings → API Keys, or connect a Tolvane server in "
                                         "Settings → Account");
    for (const QStringList& arguments :
         {QStringList{"transcribe", audioFile(), "--engine", "cloud"}, QStringList{"translate", "Hallo", "--to", "English"}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const CommandResult result = tolvane(arguments, /*withService=*/false);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.err.contains(setUp)) << result.err.toStdString();
        EXPECT_TRUE(result.out.isEmpty());
    }
    // No route received any request.
    EXPECT_TRUE(server.requests().isEmpty());
}
