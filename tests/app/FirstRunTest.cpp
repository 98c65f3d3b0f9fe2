// The first start: the welcome card says what to press and follows the speech model's download,
// says why it failed and retries; the application shows it only when nothing was stored yet.
#include "../transcription/ServedTestModel.h"
#include "account/KeychainService.h"
#include "app/SingleInstance.h"
#include "app/TolvaneApp.h"
#include "app/WelcomeCard.h"
#include "core/PreferencesStore.h"
#include "platform/SecretStore.h"
#include "support/TestSupport.h"
#include "support/WindowProbes.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"
#include "account/SessionManager.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// A configuration folder of its own, empty as on a new account: the first use of the standard
// preferences store finds no file.
class FreshConfiguration : public ::testing::Environment {
public:
    // Runs before any test, so the first call to `PreferencesStore::standard()` resolves its file
    // inside this empty folder.
    void SetUp() override { qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8()); }

private:
    QTemporaryDir m_dir;
};
// gtest takes ownership of the environment and runs its `SetUp` before the tests.
const auto* const freshConfiguration = ::testing::AddGlobalTestEnvironment(new FreshConfiguration);

TEST(FirstStart, TheWelcomeCardShowsOnlyWhenNothingWasStored)
{
    PreferencesStore& preferences = PreferencesStore::standard();
    ASSERT_TRUE(preferences.isNew());
    // The cloud engine is chosen so that launching starts no model download.
    preferences.setString(QStringLiteral("transcriptionEngine"), QStringLiteral("cloud")); // nothing to download
    {
        TolvaneApp app(nullptr);
        app.launch({});
        ASSERT_TRUE(app.welcomeCard());
        EXPECT_TRUE(waitUntil([&] { return app.welcomeCard()->isVisible(); }));
        auto* card = qobject_cast<WelcomeCard*>(app.welcomeCard());
        ASSERT_TRUE(card);
        EXPECT_EQ(card->keyLine()->text(), QStringLiteral("Hold Right Ctrl and speak; release to paste"));
        QTest::mouseClick(card->doneButton(), Qt::LeftButton);
        // The card pointer becomes null only after the click, showing the app drops the card
        // rather than hiding it.
        EXPECT_TRUE(waitUntil([&] { return app.welcomeCard() == nullptr; })) << "Got it closes the card for good";
    }
    // Writes the file so the next store can read it back.
    ASSERT_TRUE(preferences.flush());
    // The next start reads the file just written: not a first start any more.
    EXPECT_FALSE(PreferencesStore(preferences.filePath()).isNew());
}

TEST(FirstStart, StatusTextsForTheCardAndTheTray)
{
    using State = OnDeviceModelState;
    struct Case {
        State state;
        ModelDownloadProgress progress;
        const char* text;
    } cases[] = {
        {State::downloading(), {34'000'000, 100'000'000, 0.34}, "Downloading the speech model: 34 % (34.0 MB of 100.0 MB)"},
        {State::downloading(), {}, "Preparing the speech model…"},
        {State::downloading(), {5, 5, 1.0}, "Preparing the speech model…"}, // downloaded, now loading
        {State::ready(), {}, "The speech model is ready."},
        {State::error(QStringLiteral("HTTP 404")), {}, "The speech model could not be prepared: HTTP 404"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modelStatusText(c.state, c.progress), QString::fromUtf8(c.text));
}

struct CardFixture {
    // The constructor body runs after every member below exists, so the manager can borrow all of
    // them.
    CardFixture()
    {
        onDevice.model = served.model;
        onDevice.modelsDirectory = models.path();
        // Selects cloud before the manager is built, so no download starts until a test switches
        // to on-device.
        preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
        // The generated model is the catalogue's only one.
        engines = std::make_unique<TranscriptionEngineManager>(preferences, keychain, api,
                                                               std::make_unique<OpenAIService>(), onDevice,
                                                               ModelCatalog({onDevice.model}, onDevice.model.name));
    }

    QTemporaryDir dir;
    QTemporaryDir models;
    test::ServedTestModel served;
    OnDeviceTranscriptionEngine::Configuration onDevice;
    PreferencesStore preferences{dir.filePath(QStringLiteral("defaults.json"))};
    // The keyring uses its own service name, so this fixture never touches the application's
    // entries.
    KeychainService keychain{makeSecretServiceStore(), preferences, QStringLiteral("com.tolvane.test.firstrun")};
    SessionManager session{keychain, ServiceConfiguration{}};
    TolvaneAPIClient api{session, preferences};
    std::unique_ptr<TranscriptionEngineManager> engines;
};

// A failed download says why, in red, with Retry; Retry downloads and the card says it is ready.
TEST(FirstStart, TheCardFollowsTheDownloadAndRetriesAFailure)
{
    CardFixture f;
    // Makes the served repository fail the model fetch.
    f.served.repository.notFound = true;
    WelcomeCard card(*f.engines, QStringLiteral("Right Ctrl"));
    // The card lives on the stack, so closing it must not delete it.
    card.setAttribute(Qt::WA_DeleteOnClose, false);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    QStringList seen;
    // Records the model line each time the state changes, to check which texts the card went
    // through.
    QObject::connect(f.engines.get(), &TranscriptionEngineManager::onDeviceModelStateChanged, &card,
                     [&] { seen << card.modelLine()->text(); });
    // Switching to on-device starts the download, which fails with the repository set to not
    // found.
    f.engines->setEngineType(TranscriptionEngineType::onDevice);
    ASSERT_TRUE(waitUntil([&] { return f.engines->onDeviceModelState().kind == OnDeviceModelState::Kind::error; }, 20s));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.front(), QStringLiteral("Preparing the speech model…"));
    EXPECT_TRUE(card.modelLine()->text().startsWith(QStringLiteral("The speech model could not be prepared: ")));
    // The fixed prefix is 40 characters, so more than 45 requires a reason of at least six
    // characters after it.
    EXPECT_GT(card.modelLine()->text().size(), 45) << "the reason follows";
    EXPECT_TRUE(card.retryButton()->isVisible());
    EXPECT_FALSE(card.progressBar()->isVisible());

    for (const auto& [name, palette] : {std::pair{QStringLiteral("welcome-light"), lightPalette()},
                                        std::pair{QStringLiteral("welcome-dark"), darkPalette()}}) {
        SCOPED_TRACE(name.toStdString());
        card.setPalette(palette);
        QApplication::processEvents();
        const QImage shot = screenshot(card, QStringLiteral(SCREENSHOT_DIR), name);
        // The pixel at (3, 3) samples the card's background, which must match the palette's window
        // colour.
        const QColor ground = shot.pixelColor(3, 3);
        EXPECT_LT(contrast(ground, palette.color(QPalette::Window)), 1.1);
        const QRect keyLine(card.keyLine()->mapTo(&card, QPoint()), card.keyLine()->size());
        // Picks the pixel in the key line that differs most from the background and requires a
        // contrast above 7.
        EXPECT_GT(contrast(mostDistinct(shot, keyLine, ground), ground), 7.0) << "what to press stands out";
        const QRect modelLine(card.modelLine()->mapTo(&card, QPoint()), card.modelLine()->size());
        const QColor reason = mostDistinct(shot, modelLine, ground);
        // The most distinct pixel of the failure text must have red exceeding green by more than
        // 60.
        EXPECT_GT(reason.red(), reason.green() + 60) << "the failure is red: " << reason.name().toStdString();
        EXPECT_GT(contrast(centreOf(shot, card, *card.retryButton()), ground), 1.0);
    }

    // Lets the fetch succeed, so Retry can reach ready.
    f.served.repository.notFound = false;
    QTest::mouseClick(card.retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return f.engines->onDeviceModelState().kind == OnDeviceModelState::Kind::ready; }, 20s));
    EXPECT_EQ(card.modelLine()->text(), QStringLiteral("The speech model is ready."));
    EXPECT_FALSE(card.retryButton()->isVisible());
    EXPECT_FALSE(card.progressBar()->isVisible());
    // Once the model is ready, the tray tooltip carries no status, only the name.
    EXPECT_EQ(trayToolTip(*f.engines), QStringLiteral("Tolvane"));
}

} // namespace
