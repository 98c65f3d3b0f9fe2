#include "account/KeychainService.h"
#include "account/OpenAIEndpointSettings.h"

#include "core/PreferencesStore.h"
#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// Runs against the Secret Service of the test session (an unlocked gnome-keyring).
class KeychainServiceTest : public ::testing::Test {
protected:
    KeychainServiceTest()
        : preferences(dir.filePath(QStringLiteral("defaults.json")))
        , keychain(makeSecretServiceStore(), preferences, serviceName)
    {
    }
    ~KeychainServiceTest() override
    {
        for (const QString& account : {keychain.account, QStringLiteral("auth_access_token")}) {
            try {
                keychain.removeValue(account);
            } catch (...) {
            }
        }
    }

    template <typename F>
    KeychainError keychainFailure(F operation)
    {
        try {
            operation();
        } catch (const KeychainError& error) {
            return error;
        }
        ADD_FAILURE() << "expected a KeychainError";
        return KeychainError::invalidData();
    }

    const QString serviceName = QStringLiteral("com.tolvane.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTemporaryDir dir;
    PreferencesStore preferences;
    KeychainService keychain;
};

} // namespace

TEST_F(KeychainServiceTest, SaveReplaceReadDelete)
{
    keychain.storeAPIKey(QStringLiteral("sk-first"));
    EXPECT_EQ(keychain.loadAPIKey(), QStringLiteral("sk-first"));
    keychain.storeAPIKey(QStringLiteral("sk-second ✓"));
    EXPECT_EQ(keychain.loadAPIKey(), QStringLiteral("sk-second ✓"));

    // Items of other accounts in the same service are separate.
    keychain.storeValue(QStringLiteral("auth_access_token"), QStringLiteral("token"));
    EXPECT_EQ(keychain.loadValue(QStringLiteral("auth_access_token")), QStringLiteral("token"));
    EXPECT_EQ(keychain.loadAPIKey(), QStringLiteral("sk-second ✓"));

    // Exactly one item is left behind by the replacing save.
    auto store = makeSecretServiceStore();
    EXPECT_EQ(store->add(serviceName, keychain.account, "x"), SecretStatus::duplicateItem);

    keychain.removeAPIKey();
    keychain.removeAPIKey(); // deleting what is not there succeeds
    const KeychainError error = keychainFailure([&] { keychain.loadAPIKey(); });
    EXPECT_EQ(error.kind(), KeychainError::Kind::unableToRetrieve);
    EXPECT_EQ(error.status(), -25300);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Unable to retrieve from keychain (status: -25300)"));
    EXPECT_EQ(keychain.loadValue(QStringLiteral("auth_access_token")), QStringLiteral("token"));
}

TEST_F(KeychainServiceTest, EmptyValueIsAValidValue)
{
    keychain.storeAPIKey(QString());
    EXPECT_EQ(keychain.loadAPIKey(), QString());
}

TEST_F(KeychainServiceTest, BytesThatAreNotUtf8AreInvalidData)
{
    auto store = makeSecretServiceStore();
    ASSERT_EQ(store->add(serviceName, keychain.account, QByteArray("\xff\xfe\x80", 3)), SecretStatus::success);
    EXPECT_EQ(keychainFailure([&] { keychain.loadAPIKey(); }).localizedDescription(),
              QStringLiteral("Invalid data in keychain"));
}

TEST_F(KeychainServiceTest, PersonalKeyDecision)
{
    EXPECT_FALSE(keychain.isPersonalKeyActive()); // no key
    keychain.storeAPIKey(QString());
    EXPECT_TRUE(keychain.isPersonalKeyActive()); // an empty key still counts; the engine rejects it later
    keychain.storeAPIKey(QStringLiteral("sk-x"));
    EXPECT_TRUE(keychain.isPersonalKeyActive()); // preference never written
    preferences.setString(QStringLiteral("usePersonalApiKey"), QStringLiteral("false"));
    EXPECT_TRUE(keychain.isPersonalKeyActive()); // not a boolean
    preferences.setBool(QStringLiteral("usePersonalApiKey"), false);
    EXPECT_FALSE(keychain.isPersonalKeyActive());
    preferences.setBool(QStringLiteral("usePersonalApiKey"), true);
    EXPECT_TRUE(keychain.isPersonalKeyActive());
    keychain.removeAPIKey();
    EXPECT_FALSE(keychain.isPersonalKeyActive());

    // A server on this machine needs no key: the personal route is on without one, and sends none.
    preferences.setString(OpenAIEndpointSettings::endpointKey, QStringLiteral("http://127.0.0.1:8000/v1"));
    EXPECT_TRUE(keychain.isPersonalKeyActive());
    EXPECT_EQ(keychain.loadRequestKey(), QString());
    keychain.storeAPIKey(QStringLiteral("sk-local"));
    EXPECT_EQ(keychain.loadRequestKey(), QStringLiteral("sk-local"));
    keychain.removeAPIKey();
    preferences.setString(OpenAIEndpointSettings::endpointKey, QStringLiteral("https://speech.example.test"));
    EXPECT_FALSE(keychain.isPersonalKeyActive());
    EXPECT_THROW(keychain.loadRequestKey(), KeychainError);
    preferences.setBool(QStringLiteral("usePersonalApiKey"), false);
    preferences.setString(OpenAIEndpointSettings::endpointKey, QStringLiteral("http://localhost:8000"));
    EXPECT_FALSE(keychain.isPersonalKeyActive());
}

TEST(KeychainErrorTest, Descriptions)
{
    EXPECT_EQ(KeychainError::unableToSave(-25299).localizedDescription(),
              QStringLiteral("Unable to save to keychain (status: -25299)"));
    EXPECT_EQ(KeychainError::unableToDelete(2).localizedDescription(),
              QStringLiteral("Unable to delete from keychain (status: 2)"));
}

// Without a Secret Service every operation fails; nothing falls back to plain text. libsecret
// keeps its connection for the whole process, so this runs in a child process of its own.
TEST(KeychainWithoutSecretServiceTest, EveryOperationFails)
{
    if (qEnvironmentVariableIsSet("TOLVANE_TEST_NO_SECRET_SERVICE")) {
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
        KeychainService keychain(makeSecretServiceStore(), preferences);
        EXPECT_THROW(keychain.storeAPIKey(QStringLiteral("sk-x")), KeychainError);
        EXPECT_THROW(keychain.loadAPIKey(), KeychainError);
        EXPECT_THROW(keychain.removeAPIKey(), KeychainError);
        EXPECT_FALSE(keychain.isPersonalKeyActive());
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
        return;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOLVANE_TEST_NO_SECRET_SERVICE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    environment.remove(QStringLiteral("DISPLAY")); // no bus may be launched on the display's behalf
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=KeychainWithoutSecretServiceTest.EveryOperationFails")});
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}
