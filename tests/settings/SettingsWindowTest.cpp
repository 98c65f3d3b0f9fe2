#include "settings/SettingsWindow.h"

#include "../platform/XTestKeyboard.h"
#include "../transcription/ServedTestModel.h"
#include "account/KeychainError.h"
#include "account/OpenAIEndpointSettings.h"
#include "audio/SoundService.h"
#include "dictation/KeyboardService.h"
#include "dictation/TranscriptionSettings.h"
#include "history/HistoryService.h"
#include "settings/APIKeysSettingsView.h"
#include "settings/AboutSettingsView.h"
#include "settings/AccountSettingsView.h"
#include "settings/ApplicationDiagnostics.h"
#include "settings/DictationKeyCheck.h"
#include "settings/EndpointSettingsSection.h"
#include "settings/GeneralSettingsView.h"
#include "settings/PrivacySettingsView.h"
#include "settings/SettingsFixture.h"
#include "settings/SettingsSidebar.h"
#include "settings/SpeechWordsSettings.h"
#include "settings/TranscriptionSettingsView.h"
#include "settings/TranslationSettingsView.h"
#include "settings/UpdateManager.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"
#include "ui/WidgetFade.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTableWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

using Keys = SettingsViewModel::Keys;
using Kind = OnDeviceModelState::Kind;

// Receives the URLs the window asks the desktop to open, instead of a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~UrlCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

// A user's choice in a picker: the entry becomes current and the picker reports it as chosen.
void choose(QComboBox* picker, const QString& text)
{
    const int index = picker->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    picker->setCurrentIndex(index);
    emit picker->activated(index);
}

void click(QAbstractButton* button)
{
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isVisibleTo(button->window())) << button->text().toStdString();
    // A check box or radio button answers on its indicator and label, at its left end; stretched
    // across a form, its middle may be empty.
    const bool indicator = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
    QTest::mouseClick(button, Qt::LeftButton, {}, indicator ? QPoint(8, button->height() / 2) : QPoint());
}

struct WindowFixture {
    WindowFixture()
    {
        onDevice.model = served.model;
        onDevice.modelsDirectory = models.path();
        // Starts on the cloud engine, so nothing is prepared before a test asks for it.
        s.fx.preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
        engines = std::make_unique<TranscriptionEngineManager>(s.fx.preferences, s.fx.keychain, apiClient,
                                                               std::make_unique<OpenAIService>(s.fx.configuration),
                                                               onDevice, ModelCatalog({onDevice.model}, onDevice.model.name));
        UpdateManager::Options options;
        options.currentVersion = QStringLiteral("1.4.0");
        options.scheduledChecks = false;
        options.timing = Timing{0.02};
        s.fx.preferences.setString(UpdateManager::feedUrlKey,
                                   s.fx.server.baseUrl().toString() + QStringLiteral("/appcast.xml"));
        updates = std::make_unique<UpdateManager>(options, s.fx.preferences);

        SettingsWindowServices services;
        services.engineManager = engines.get();
        services.session = s.fx.session.get();
        services.history = &history;
        services.updateManager = updates.get();
        services.keyboard = &keyboard;
        services.appVersion = QStringLiteral("1.4.0");
        services.buildNumber = QStringLiteral("140");
        services.diagnosticsSources = [this] {
            return withDesktopDefaults(applicationDiagnosticsSources(keyboard, *engines, *s.fx.session, s.fx.keychain,
                                                                     s.fx.preferences, QStringLiteral("140")));
        };
        window = std::make_unique<SettingsWindow>(s.makeModel(), services);
    }


    template <typename View>
    View* open(SettingsTab tab)
    {
        if (!window->isVisible()) {
            window->present();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        QTest::mouseClick(window->sidebar()->item(tab), Qt::LeftButton);
        QCoreApplication::processEvents();
        auto* view = qobject_cast<View*>(window->currentTabView());
        EXPECT_TRUE(view) << settingsTabTitle(tab).toStdString();
        return view;
    }

    void reopen()
    {
        window->close();
        EXPECT_FALSE(window->isVisible());
        window->present();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    SettingsViewModel& model() { return *s.model; }

    test::SettingsFixture s;
    QTemporaryDir models;
    test::ServedTestModel served;
    OnDeviceTranscriptionEngine::Configuration onDevice;
    TolvaneAPIClient apiClient{*s.fx.session, s.fx.configuration, s.fx.preferences};
    std::unique_ptr<TranscriptionEngineManager> engines;
    std::unique_ptr<UpdateManager> updates;
    HistoryService history{s.fx.preferences};
    KeyboardService keyboard{createDesktopModifierMonitorPlatform()};
    UrlCatcher urls;
    std::unique_ptr<SettingsWindow> window;
};

QImage screenshot(const QWidget& window, SettingsTab tab)
{
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    const QString folder = qEnvironmentVariable("TOLVANE_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    const QString name = settingsTabTitle(tab).toLower().remove(QLatin1Char(' '));
    image.save(folder + QStringLiteral("/settings-") + name + QStringLiteral(".png"));
    return image;
}

} // namespace

// Lines and panels that appear or go on a change fade; on a view not yet shown they change at once.
TEST(SettingsWindowTest, WidgetFadeFadesOnScreenOnlyAndTurnsAround)
{
    QWidget view;
    auto* line = new QLabel(QStringLiteral("Key saved successfully"), &view);
    line->hide();
    WidgetFade& fade = WidgetFade::of(line);
    EXPECT_EQ(&WidgetFade::of(line), &fade) << "one fade per widget";
    fade.show();
    EXPECT_FALSE(line->isHidden());
    EXPECT_EQ(line->graphicsEffect(), nullptr) << "nothing to fade on a view that is not shown";

    line->hide();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    fade.show();
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(fade.opacity(), 0.0);
    ASSERT_NE(line->graphicsEffect(), nullptr);
    // Opaque after the fade, and then painted directly again.
    EXPECT_TRUE(test::waitUntil([&] { return line->graphicsEffect() == nullptr; }, 2s));
    EXPECT_EQ(fade.opacity(), 1.0);

    fade.hide();
    EXPECT_TRUE(line->isVisible()) << "fades out before it goes";
    fade.show(); // turned around: it stays
    EXPECT_TRUE(test::waitUntil([&] { return line->graphicsEffect() == nullptr; }, 2s));
    EXPECT_TRUE(line->isVisible());

    fade.hide();
    EXPECT_TRUE(test::waitUntil([&] { return line->isHidden(); }, 2s));
    EXPECT_EQ(line->graphicsEffect(), nullptr);
    fade.show();
    fade.hideAtOnce();
    EXPECT_TRUE(line->isHidden());
    EXPECT_EQ(fade.opacity(), 0.0);
}

TEST(SettingsWindowTest, FixedWindowWithSevenTabsAndItsLayoutOnScreen)
{
    WindowFixture f;
    f.window->present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("Tolvane Settings"));
    EXPECT_EQ(f.window->size(), QSize(900, 650));
    EXPECT_EQ(f.window->minimumSize(), f.window->maximumSize());
    EXPECT_EQ(f.window->selectedTab(), SettingsTab::account);

    QStringList titles;
    for (SidebarItem* item : f.window->sidebar()->items())
        titles << item->text();
    EXPECT_EQ(titles, QStringList({"Account", "General", "Transcription", "Translation", "API Keys", "Privacy", "About"}));

    const QPalette palette = f.window->palette();
    const QColor sidebar = palette.color(QPalette::Base);
    const QColor content = palette.color(QPalette::Window);
    const QColor highlight = palette.color(QPalette::Highlight);
    ASSERT_NE(sidebar, content);
    const int probeY = f.window->height() - 90; // below the last tab, above the footer
    for (SettingsTab tab : allSettingsTabs) {
        SCOPED_TRACE(settingsTabTitle(tab).toStdString());
        SidebarItem* clicked = f.window->sidebar()->item(tab);
        QTest::mouseClick(clicked, Qt::LeftButton);
        EXPECT_EQ(f.window->selectedTab(), tab);
        // Grabbed once the click is drawn: on a loaded machine that takes longer than a frame.
        const QPoint accent = clicked->mapTo(
            f.window.get(), QPoint(clicked->highlightRect().left() + 3, clicked->highlightRect().center().y()));
        QImage shot;
        test::waitUntil([&] {
            shot = screenshot(*f.window, tab);
            return shot.pixelColor(accent) == highlight;
        }, 2s);
        ASSERT_EQ(shot.size(), QSize(900, 650));
        // The sidebar ends at exactly 220 pixels.
        EXPECT_EQ(shot.pixelColor(2, probeY), sidebar);
        EXPECT_EQ(shot.pixelColor(219, probeY), sidebar);
        EXPECT_EQ(shot.pixelColor(220, probeY), content);
        EXPECT_EQ(shot.pixelColor(230, probeY), content);
        // Only the selected row carries the accent.
        for (SidebarItem* item : f.window->sidebar()->items()) {
            const QRect highlightRect = item->highlightRect();
            const QPoint inside = item->mapTo(f.window.get(), QPoint(highlightRect.left() + 3, highlightRect.center().y()));
            const QPoint outside = item->mapTo(f.window.get(), QPoint(highlightRect.left() - 3, highlightRect.center().y()));
            EXPECT_EQ(shot.pixelColor(inside), item->tab() == tab ? highlight : sidebar) << item->text().toStdString();
            EXPECT_EQ(shot.pixelColor(outside), sidebar);
            // The symbol is drawn on a clear ground: its box's corner shows the row's colour, its middle does not.
            const QRect symbol = item->symbolRect();
            const QColor ground = item->tab() == tab ? highlight : sidebar;
            EXPECT_EQ(shot.pixelColor(item->mapTo(f.window.get(), symbol.topLeft())), ground);
            int inked = 0;
            for (int x = symbol.left(); x <= symbol.right(); ++x) {
                for (int y = symbol.top(); y <= symbol.bottom(); ++y)
                    inked += shot.pixelColor(item->mapTo(f.window.get(), QPoint(x, y))) != ground;
            }
            EXPECT_GT(inked, symbol.width() * symbol.height() / 10) << item->text().toStdString();
        }
    }

    // Closing hides; opening again starts on the Account tab.
    f.reopen();
    EXPECT_EQ(f.window->selectedTab(), SettingsTab::account);
    EXPECT_TRUE(qobject_cast<AccountSettingsView*>(f.window->currentTabView()));
}

// Without an update feed About says that updates come with the package and offers no check.
TEST(SettingsWindowTest, AboutWithoutAFeedSaysUpdatesComeWithThePackage)
{
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    UpdateManager::Options options;
    options.currentVersion = QStringLiteral("1.4.0");
    options.scheduledChecks = false;
    UpdateManager updates(options, preferences);
    AboutSettingsView about(&updates, QStringLiteral("1.4.0"), QStringLiteral("140"), QStringLiteral("Right Ctrl"));
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    ASSERT_TRUE(about.packageNote());
    EXPECT_TRUE(about.packageNote()->isVisible());
    EXPECT_TRUE(about.packageNote()->text().startsWith(QStringLiteral("Updates come with the package")));
    EXPECT_EQ(about.checkButton(), nullptr);
}

TEST(SettingsWindowTest, AccountSignInAndSignOut)
{
    WindowFixture f;
    auto* account = f.open<AccountSettingsView>(SettingsTab::account);
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->signOutButton()->isVisibleTo(f.window.get()));
    click(account->signInButton());
    ASSERT_EQ(f.urls.opened.size(), 1);
    EXPECT_EQ(f.urls.opened[0].path(), QStringLiteral("/account/signin"));

    f.s.fx.session->handleAuthCallback(test::makeJwtExpiringIn(3600, QStringLiteral("ada@example.com")),
                                       QStringLiteral("refresh"));
    ASSERT_TRUE(test::waitUntil([&] { return account->signOutButton()->isVisibleTo(f.window.get()); }));
    EXPECT_EQ(account->emailLabel()->text(), QStringLiteral("ada@example.com"));
    EXPECT_FALSE(account->signInButton()->isVisibleTo(f.window.get()));
    click(account->manageButton());
    ASSERT_EQ(f.urls.opened.size(), 2);
    EXPECT_EQ(f.urls.opened[1].path(), QStringLiteral("/account"));

    click(account->signOutButton());
    ASSERT_TRUE(test::waitUntil([&] { return account->signInButton()->isVisibleTo(f.window.get()); }));
    EXPECT_FALSE(f.s.fx.session->isSignedIn());
    EXPECT_THROW(f.s.fx.keychain.loadValue(SessionManager::accessTokenAccount), KeychainError);
}

TEST(SettingsWindowTest, GeneralControlsStoreAtOnceAndReopenShowsThem)
{
    WindowFixture f;
    SoundService sounds(f.s.fx.preferences);
    auto* general = f.open<GeneralSettingsView>(SettingsTab::general);
    ASSERT_TRUE(general);
    EXPECT_EQ(general->textCaseDescription()->text(), QStringLiteral("Text as transcribed"));

    choose(general->textCasePicker(), QStringLiteral("UPPERCASE"));
    EXPECT_EQ(f.s.fx.preferences.stringValue(Keys::textCaseFormat), QStringLiteral("UPPERCASE"));
    EXPECT_EQ(general->textCaseDescription()->text(), QStringLiteral("ALL UPPERCASE LETTERS"));
    click(general->soundToggle());
    EXPECT_FALSE(sounds.isSoundEnabled());
    click(general->launchAtLoginToggle());
    EXPECT_TRUE(f.s.launchAtLogin.isEnabled());
    EXPECT_TRUE(QFile::exists(f.s.autostartEntryPath()));
    choose(general->dictationKeyPicker(), QStringLiteral("Menu"));
    EXPECT_EQ(f.s.fx.preferences.stringValue(QStringLiteral("dictationKey")), QStringLiteral("Menu"));

    f.reopen();
    general = f.open<GeneralSettingsView>(SettingsTab::general);
    ASSERT_TRUE(general);
    EXPECT_EQ(general->textCasePicker()->currentText(), QStringLiteral("UPPERCASE"));
    EXPECT_FALSE(general->soundToggle()->isChecked());
    EXPECT_TRUE(general->launchAtLoginToggle()->isChecked());
    EXPECT_EQ(general->dictationKeyPicker()->currentText(), QStringLiteral("Menu"));

    // A fresh model (the next start) reads the same values back.
    SettingsViewModel restarted(f.s.fx.preferences, f.s.fx.keychain, nullptr, f.s.launchAtLogin);
    EXPECT_EQ(restarted.textCaseFormat(), TextCaseFormat::uppercase);
    EXPECT_FALSE(restarted.soundEnabled());
    EXPECT_TRUE(restarted.launchAtLogin());

    click(general->launchAtLoginToggle());
    EXPECT_FALSE(f.s.launchAtLogin.isEnabled());
}

// The check listens to the key monitor that runs (X11 XInput2 here), keys injected through XTest.
TEST(SettingsWindowTest, DictationKeyCheckSeesTheChosenKeyThroughTheRunningMonitor)
{
    PreferencesStore& standard = PreferencesStore::standard();
    standard.remove(QStringLiteral("dictationKey"));
    test::XTestKeyboard keys;
    ASSERT_TRUE(keys.connected());
    KeyboardService keyboard(createDesktopModifierMonitorPlatform());
    int dictationPresses = 0;
    int dictationReleases = 0;
    keyboard.onFnKeyPressed = [&](bool, bool) { ++dictationPresses; };
    keyboard.onFnKeyReleased = [&](bool) { ++dictationReleases; };
    test::SettingsFixture s;
    SettingsViewModel model(standard, s.fx.keychain, nullptr, s.launchAtLogin);
    SettingsWindowServices services;
    services.keyboard = &keyboard;

    {
        SettingsWindow notRunning(model, services);
        notRunning.selectTab(SettingsTab::general);
        auto* general = qobject_cast<GeneralSettingsView*>(notRunning.currentTabView());
        ASSERT_TRUE(general);
        EXPECT_EQ(general->dictationKeyCheck()->state(), DictationKeyCheck::State::notRunning);
    }

    keyboard.startMonitoring();
    ASSERT_TRUE(keyboard.isMonitoring());
    SettingsWindow window(model, services);
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.selectTab(SettingsTab::general);
    auto* general = qobject_cast<GeneralSettingsView*>(window.currentTabView());
    ASSERT_TRUE(general);
    DictationKeyCheck* check = general->dictationKeyCheck();
    EXPECT_EQ(general->dictationKeyPicker()->currentText(), QStringLiteral("Right Ctrl"));
    EXPECT_EQ(check->state(), DictationKeyCheck::State::waiting);
    EXPECT_EQ(check->text(), QStringLiteral("Press Right Ctrl now to check that Tolvane sees it."));

    keys.press("Control_R");
    ASSERT_TRUE(test::waitUntil([&] { return check->state() == DictationKeyCheck::State::seen; }));
    keys.release("Control_R");
    EXPECT_EQ(check->text(), QStringLiteral("Tolvane sees Right Ctrl."));
    // The check's press started no dictation; the next one dictates.
    test::processEventsFor(100ms);
    EXPECT_EQ(dictationPresses, 0);
    EXPECT_EQ(dictationReleases, 0);
    keys.press("Control_R");
    EXPECT_TRUE(test::waitUntil([&] { return dictationPresses == 1; }));
    keys.release("Control_R");
    EXPECT_TRUE(test::waitUntil([&] { return dictationReleases == 1; }));

    choose(general->dictationKeyPicker(), QStringLiteral("Right Alt"));
    EXPECT_EQ(standard.stringValue(QStringLiteral("dictationKey")), QStringLiteral("Right Alt"));
    ASSERT_TRUE(keyboard.isMonitoring()); // restarted with the new key
    EXPECT_EQ(check->state(), DictationKeyCheck::State::waiting);
    keys.press("Control_R"); // no longer the dictation key
    keys.release("Control_R");
    test::processEventsFor(200ms);
    EXPECT_EQ(check->state(), DictationKeyCheck::State::waiting);
    keys.press("Alt_R");
    ASSERT_TRUE(test::waitUntil([&] { return check->state() == DictationKeyCheck::State::seen; }));
    keys.release("Alt_R");

    // The About tab names the configured key.
    window.selectTab(SettingsTab::about);
    auto* about = qobject_cast<AboutSettingsView*>(window.currentTabView());
    ASSERT_TRUE(about);
    const auto shortcuts = about->shortcuts();
    ASSERT_EQ(shortcuts.size(), 4);
    EXPECT_EQ(shortcuts[0], std::pair(QStringLiteral("Right Alt"), QStringLiteral("Hold to record, release to transcribe")));
    EXPECT_EQ(shortcuts[1], std::pair(QStringLiteral("Alt + Right Alt"), QStringLiteral("Hands-free mode (tap Right Alt to stop)")));
    EXPECT_EQ(shortcuts[2].first, QStringLiteral("Super while recording"));
    EXPECT_EQ(shortcuts[3].first, QStringLiteral("Right Alt + Ctrl"));
    keyboard.removeMonitor();
    standard.remove(QStringLiteral("dictationKey"));
}

TEST(SettingsWindowTest, TranscriptionEngineLanguageAndModelRow)
{
    WindowFixture f;
    auto* view = f.open<TranscriptionSettingsView>(SettingsTab::transcription);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->cloudSection()->isVisibleTo(f.window.get()));
    EXPECT_FALSE(view->modelSection()->isVisibleTo(f.window.get()));
    EXPECT_EQ(view->engineCaption()->text(), QStringLiteral("Powered by OpenAI. Requires internet connection."));

    choose(view->languagePicker(), QStringLiteral("Welsh"));
    EXPECT_EQ(f.s.fx.preferences.stringValue(Keys::transcriptionLanguage), QStringLiteral("cy"));

    // What the model row showed each time the download reported progress.
    struct Seen {
        bool progressVisible;
        bool anyButton;
        QString text;
    };
    QList<Seen> duringDownload;
    QObject::connect(f.engines.get(), &TranscriptionEngineManager::downloadProgressChanged, view, [&] {
        if (f.engines->onDeviceModelState().kind == Kind::downloading)
            duringDownload.append({view->downloadProgress()->isVisibleTo(f.window.get()),
                                   view->downloadButton()->isVisibleTo(f.window.get())
                                       || view->retryButton()->isVisibleTo(f.window.get()),
                                   view->modelStatus()->text()});
    });

    // The repository fails first: the row offers Retry with the error.
    f.served.repository.notFound = true;
    click(view->engineButton(static_cast<int>(TranscriptionEngineType::onDevice)));
    EXPECT_EQ(f.s.fx.preferences.stringValue(TranscriptionEngineManager::engineKey), QStringLiteral("onDevice"));
    EXPECT_TRUE(view->modelSection()->isVisibleTo(f.window.get()));
    EXPECT_FALSE(view->cloudSection()->isVisibleTo(f.window.get()));
    ASSERT_TRUE(test::waitUntil([&] { return f.engines->onDeviceModelState().kind == Kind::error; }, 10s));
    EXPECT_TRUE(view->retryButton()->isVisibleTo(f.window.get()));
    EXPECT_FALSE(view->downloadButton()->isVisibleTo(f.window.get()));
    EXPECT_EQ(view->modelStatus()->text(), f.engines->onDeviceModelState().message);
    EXPECT_EQ(view->modelStatus()->symbol(), QStringLiteral("exclamationmark.triangle.fill"));

    // Retry downloads (with progress) and the row ends ready.
    f.served.repository.notFound = false;
    click(view->retryButton());
    ASSERT_TRUE(test::waitUntil([&] { return f.engines->onDeviceModelState().kind == Kind::ready; }, 20s));
    EXPECT_EQ(view->modelStatus()->text(), QStringLiteral("Model ready"));
    EXPECT_FALSE(view->retryButton()->isVisibleTo(f.window.get()));
    ASSERT_FALSE(duringDownload.isEmpty());
    for (const Seen& seen : duringDownload) {
        EXPECT_TRUE(seen.progressVisible);
        EXPECT_FALSE(seen.anyButton);
        EXPECT_TRUE(seen.text.startsWith(QStringLiteral("Downloading and preparing model…"))) << seen.text.toStdString();
    }

    // Unloaded and gone from disk: idle offers Download, which fetches it again.
    f.engines->onDeviceEngine().unload();
    f.engines->setOnDeviceModelState(OnDeviceModelState::idle());
    ASSERT_TRUE(QFile::remove(f.models.filePath(QStringLiteral("ggml-test.bin"))));
    EXPECT_EQ(view->modelStatus()->text(), QStringLiteral("Model not loaded"));
    duringDownload.clear();
    click(view->downloadButton());
    ASSERT_TRUE(test::waitUntil([&] { return f.engines->onDeviceModelState().kind == Kind::ready; }, 20s));
    EXPECT_FALSE(duringDownload.isEmpty());
    EXPECT_EQ(view->modelStatus()->text(), QStringLiteral("Model ready"));
    EXPECT_TRUE(QFile::exists(f.models.filePath(QStringLiteral("ggml-test.bin"))));

    click(view->engineButton(static_cast<int>(TranscriptionEngineType::cloud)));
    EXPECT_EQ(f.engines->engineType(), TranscriptionEngineType::cloud);
    EXPECT_FALSE(view->modelSection()->isVisibleTo(f.window.get()));

    f.reopen();
    view = f.open<TranscriptionSettingsView>(SettingsTab::transcription);
    EXPECT_EQ(view->languagePicker()->currentText(), QStringLiteral("Welsh"));
    EXPECT_TRUE(view->engineButton(static_cast<int>(TranscriptionEngineType::cloud))->isChecked());
}

TEST(SettingsWindowTest, TranslationControlsAndTargetNone)
{
    WindowFixture f;
    auto* view = f.open<TranslationSettingsView>(SettingsTab::translation);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->targetPicker()->currentText(), QStringLiteral("None"));
    EXPECT_EQ(view->targetPicker()->count(), 60);
    EXPECT_FALSE(view->personalizationPanel()->isVisibleTo(f.window.get()));

    choose(view->targetPicker(), QStringLiteral("Chinese (Traditional)"));
    EXPECT_EQ(f.s.fx.preferences.stringValue(Keys::targetLanguage), QStringLiteral("Chinese (Traditional)"));
    EXPECT_EQ(view->targetCaption()->text(), QStringLiteral("Speak in any language, paste in Chinese (Traditional)"));
    click(view->autoTranslateToggle());
    EXPECT_EQ(f.s.fx.preferences.boolValue(Keys::enableTranslation), true);
    click(view->textWindowToggle());
    EXPECT_EQ(f.s.fx.preferences.boolValue(Keys::enableTextTranslation), false);

    click(view->personalizationToggle());
    EXPECT_TRUE(view->personalizationPanel()->isVisibleTo(f.window.get()));
    view->contextEditor()->setFocus();
    QTest::keyClicks(view->contextEditor(), QStringLiteral("I am a nurse"));
    EXPECT_EQ(f.s.fx.preferences.stringValue(Keys::personalizationContext), QStringLiteral("I am a nurse"));

    // "None" switches dictation translation off in the same form.
    choose(view->targetPicker(), QStringLiteral("None"));
    EXPECT_FALSE(view->autoTranslateToggle()->isChecked());
    EXPECT_EQ(f.s.fx.preferences.boolValue(Keys::enableTranslation), false);

    f.reopen();
    view = f.open<TranslationSettingsView>(SettingsTab::translation);
    EXPECT_EQ(view->contextEditor()->toPlainText(), QStringLiteral("I am a nurse"));
    EXPECT_TRUE(view->personalizationToggle()->isChecked());
    EXPECT_FALSE(view->textWindowToggle()->isChecked());
}

// Against the test session's real keyring.
TEST(SettingsWindowTest, PersonalKeyFlowEndToEnd)
{
    WindowFixture f;
    f.model().setSaveSuccessDuration(400ms);
    auto* keys = f.open<APIKeysSettingsView>(SettingsTab::apiKeys);
    ASSERT_TRUE(keys);
    const QWidget* w = f.window.get();
    EXPECT_EQ(keys->keyStatus()->text(), QStringLiteral("No API key configured"));
    EXPECT_FALSE(keys->saveButton()->isEnabled()); // nothing typed yet
    EXPECT_EQ(keys->keyField()->echoMode(), QLineEdit::Password);
    click(keys->visibilityButton());
    EXPECT_EQ(keys->keyField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(keys->visibilityButton()->toolTip(), QStringLiteral("Hide API key"));

    keys->keyField()->setFocus();
    QTest::keyClicks(keys->keyField(), QStringLiteral("SK-not-a-key"));
    click(keys->saveButton());
    ASSERT_TRUE(test::waitUntil([&] { return keys->errorLine()->isVisibleTo(w); }));
    EXPECT_EQ(keys->errorLine()->text(), QStringLiteral("API key is invalid or could not connect to OpenAI."));
    EXPECT_EQ(keys->testResultLine()->text(), QStringLiteral("Connection failed"));
    EXPECT_THROW(f.s.fx.keychain.loadAPIKey(), KeychainError); // refused before the keyring

    keys->keyField()->clear();
    QTest::keyClicks(keys->keyField(), QStringLiteral("sk-test-window-key"));
    click(keys->saveButton());
    ASSERT_TRUE(test::waitUntil([&] { return keys->savedLine()->isVisibleTo(w); }));
    EXPECT_EQ(f.s.fx.keychain.loadAPIKey(), QStringLiteral("sk-test-window-key"));
    EXPECT_FALSE(keys->testResultLine()->isVisibleTo(w));
    EXPECT_FALSE(keys->errorLine()->isVisibleTo(w));
    EXPECT_FALSE(keys->testButton()->isVisibleTo(w));
    ASSERT_TRUE(test::waitUntil([&] { return keys->testButton()->isVisibleTo(w); }, 3s));
    EXPECT_TRUE(keys->deleteButton()->isVisibleTo(w));
    EXPECT_FALSE(keys->savedLine()->isVisibleTo(w));
    EXPECT_EQ(keys->keyStatus()->text(), QStringLiteral("Key configured and active"));

    click(keys->testButton());
    ASSERT_TRUE(test::waitUntil([&] { return keys->testResultLine()->isVisibleTo(w); }));
    EXPECT_EQ(keys->testResultLine()->text(), QStringLiteral("Connection successful!"));

    // The features the key serves, and where each row leads.
    EXPECT_EQ(keys->featureButton(0)->value(), QStringLiteral("Off"));
    EXPECT_EQ(keys->featureButton(1)->value(), QStringLiteral("On"));
    EXPECT_EQ(keys->featureButton(2)->value(), QStringLiteral("On")); // the cloud engine
    click(keys->featureButton(2));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.window->selectedTab(), SettingsTab::transcription);
    keys = f.open<APIKeysSettingsView>(SettingsTab::apiKeys);
    click(keys->featureButton(0));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.window->selectedTab(), SettingsTab::translation);

    keys = f.open<APIKeysSettingsView>(SettingsTab::apiKeys);
    EXPECT_EQ(keys->keyField()->text(), QStringLiteral("sk-test-window-key"));
    click(keys->deleteButton());
    EXPECT_THROW(f.s.fx.keychain.loadAPIKey(), KeychainError);
    EXPECT_EQ(f.s.fx.preferences.boolValue(Keys::usePersonalApiKey), false);
    // Deleting turned the route off: only the switch and the security sections remain.
    EXPECT_FALSE(keys->personalKeyToggle()->isChecked());
    EXPECT_FALSE(keys->keySection()->isVisibleTo(w));
    EXPECT_FALSE(keys->featuresSection()->isVisibleTo(w));
    EXPECT_TRUE(keys->securitySection()->isVisibleTo(w));
    EXPECT_TRUE(keys->switchSection()->footer()->text().startsWith(QStringLiteral("Route transcription")));

    click(keys->personalKeyToggle());
    EXPECT_EQ(f.s.fx.preferences.boolValue(Keys::usePersonalApiKey), true);
    EXPECT_TRUE(keys->keySection()->isVisibleTo(w));
    EXPECT_EQ(keys->featureButton(0)->value(), QStringLiteral("Inactive"));
    EXPECT_EQ(keys->featuresSection()->footer()->text(), QStringLiteral("Save a valid API key to activate these features."));
}

TEST(SettingsWindowTest, PrivacyTextsAndClearingHistory)
{
    WindowFixture f;
    HistoryItem item;
    item.originalText = QStringLiteral("kept until cleared");
    f.history.addItem(item);

    auto* privacy = f.open<PrivacySettingsView>(SettingsTab::privacy);
    ASSERT_TRUE(privacy);
    EXPECT_EQ(privacy->privacyTexts(),
              QStringList({"Audio is sent to OpenAI for transcription", "OpenAI does not store your audio data",
                           "Text is sent to OpenAI for translation", "History is stored locally on your device",
                           "API key is securely stored in the desktop keyring (Secret Service)"}));
    f.model().setEnableTextTranslation(false);
    f.engines->setEngineType(TranscriptionEngineType::onDevice);
    EXPECT_EQ(privacy->privacyTexts(),
              QStringList({"Audio is transcribed entirely on your device", "No audio data leaves your computer",
                           "History is stored locally on your device",
                           "API key is securely stored in the desktop keyring (Secret Service)"}));

    click(privacy->clearButton());
    ASSERT_TRUE(privacy->confirmation());
    EXPECT_EQ(privacy->confirmation()->text(),
              QStringLiteral("This will permanently delete all transcription history. This action cannot be undone."));
    click(privacy->confirmation()->button(QMessageBox::Cancel));
    EXPECT_EQ(f.history.loadHistory().size(), 1);

    ASSERT_TRUE(test::waitUntil([&] { return !privacy->confirmation(); }));
    click(privacy->clearButton());
    ASSERT_TRUE(privacy->confirmation());
    QAbstractButton* clear = nullptr;
    for (QAbstractButton* button : privacy->confirmation()->buttons()) {
        if (button->text() == QLatin1String("Clear"))
            clear = button;
    }
    click(clear);
    EXPECT_TRUE(f.history.loadHistory().isEmpty());
    // Switching to on-device started a preparation; let it end before the fixture goes.
    EXPECT_TRUE(test::waitUntil([&] { return f.engines->onDeviceModelState().kind == Kind::ready; }, 20s));
}

TEST(SettingsWindowTest, AboutShowsVersionAndChecksForUpdates)
{
    WindowFixture f;
    auto* about = f.open<AboutSettingsView>(SettingsTab::about);
    ASSERT_TRUE(about);
    EXPECT_FALSE(about->updateStatus()->isVisibleTo(f.window.get()));
    EXPECT_EQ(about->shortcuts().value(0).first, QStringLiteral("Right Ctrl"));
    EXPECT_EQ(about->shortcuts().value(3).first, QStringLiteral("Right Ctrl + Left Ctrl"));
    ASSERT_TRUE(qobject_cast<DiagnosticsView*>(about->diagnostics()));
    EXPECT_TRUE(about->diagnostics()->isVisibleTo(f.window.get()));

    f.s.fx.server.enqueue("/appcast.xml",
                          test::StubReply::text(200, "<?xml version=\"1.0\"?><rss version=\"2.0\" "
                                                     "xmlns:t=\"urn:tolvane:update\"><channel><item><t:version>1.5.0"
                                                     "</t:version><link>https://tolvane.example/download</link></item>"
                                                     "</channel></rss>")
                                  .after(200ms));
    click(about->checkButton());
    EXPECT_EQ(about->checkButton()->text(), QStringLiteral("Checking..."));
    EXPECT_FALSE(about->checkButton()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return about->updateStatus()->isVisibleTo(f.window.get()); }, 10s));
    EXPECT_EQ(about->updateStatus()->text(), QStringLiteral("Version 1.5.0 is available"));
    EXPECT_EQ(about->checkButton()->text(), QStringLiteral("Check for Updates"));
    EXPECT_TRUE(about->checkButton()->isEnabled());
}

#include "SettingsWindowTest.moc"

// The word settings are stored at once and shown again on reopening: the vocabulary (cut at its
// limit), replacements edited in the table and carried in their JSON file (another file is
// refused with a message), the languages to detect among (offered with Auto-Detect only), and
// the accuracy.
TEST(SettingsWindowTest, WordSettingsStoreAtOnceAndTravelAsAFile)
{
    WindowFixture f;
    PreferencesStore& preferences = f.s.fx.preferences;
    auto* view = f.open<TranscriptionSettingsView>(SettingsTab::transcription);
    ASSERT_TRUE(view);
    SpeechWordsSettings* words = view->wordSettings();

    words->vocabularyField()->setFocus();
    QTest::keyClicks(words->vocabularyField(), QStringLiteral("Zyntrax, Nakashima"));
    EXPECT_EQ(preferences.stringValue(speechPreferences::vocabularyKey), QStringLiteral("Zyntrax, Nakashima"));
    words->vocabularyField()->setPlainText(QString(700, QLatin1Char('a')));
    EXPECT_EQ(preferences.stringValue(speechPreferences::vocabularyKey), QString(600, QLatin1Char('a')));
    EXPECT_EQ(words->vocabularyCount()->text(), QStringLiteral("600 of 600 characters"));
    words->vocabularyField()->setPlainText(QStringLiteral("Zyntrax"));

    QTableWidget* table = words->replacementsTable();
    click(words->addReplacementButton());
    ASSERT_EQ(table->rowCount(), 1);
    table->item(0, 0)->setText(QStringLiteral(" new york "));
    table->item(0, 1)->setText(QStringLiteral("NYC"));
    click(words->addReplacementButton()); // a row left blank is not a rule
    EXPECT_EQ(speechPreferences::replacements(preferences), (TextReplacements{{"new york", "NYC"}}));

    QTemporaryDir files;
    const QString exported = files.filePath(QStringLiteral("replacements.json"));
    test::run(words->exportTo(exported));
    QFile written(exported);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(replacementsFromJson(written.readAll()), (TextReplacements{{"new york", "NYC"}}));
    const QString other = files.filePath(QStringLiteral("other.json"));
    QFile otherFile(other);
    ASSERT_TRUE(otherFile.open(QIODevice::WriteOnly));
    otherFile.write(replacementsToJson({{"k8s", "Kubernetes"}, {"tolvane", "Tolvane"}}));
    otherFile.close();
    test::run(words->importFrom(other));
    EXPECT_EQ(table->rowCount(), 2);
    EXPECT_EQ(words->fileStatus()->text(), QStringLiteral("Imported 2 replacements."));
    const QString notOurs = files.filePath(QStringLiteral("settings.json"));
    QFile notOursFile(notOurs);
    ASSERT_TRUE(notOursFile.open(QIODevice::WriteOnly));
    notOursFile.write(R"({"theme": "dark"})");
    notOursFile.close();
    test::run(words->importFrom(notOurs));
    EXPECT_EQ(words->fileStatus()->text(), QStringLiteral("“settings.json” is not a replacements file."));
    EXPECT_EQ(speechPreferences::replacements(preferences), (TextReplacements{{"k8s", "Kubernetes"}, {"tolvane", "Tolvane"}}));

    EXPECT_TRUE(words->languagesSection()->isVisibleTo(f.window.get()));
    for (const QString& name : {QStringLiteral("German"), QStringLiteral("English")})
        words->languageList()->findItems(name, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
    EXPECT_EQ(preferences.stringValue(speechPreferences::languageCandidatesKey), QStringLiteral("en,de"));
    choose(view->languagePicker(), QStringLiteral("Welsh"));
    EXPECT_FALSE(words->languagesSection()->isVisibleTo(f.window.get()));
    choose(view->languagePicker(), QStringLiteral("Auto-Detect"));

    EXPECT_TRUE(words->fasterButton()->isChecked());
    click(words->accurateButton());
    EXPECT_EQ(preferences.stringValue(speechPreferences::accuracyKey), QStringLiteral("accurate"));

    f.reopen();
    words = f.open<TranscriptionSettingsView>(SettingsTab::transcription)->wordSettings();
    EXPECT_EQ(words->vocabularyField()->toPlainText(), QStringLiteral("Zyntrax"));
    EXPECT_EQ(words->replacementsTable()->rowCount(), 2);
    EXPECT_EQ(words->languageList()->findItems(QStringLiteral("German"), Qt::MatchExactly).front()->checkState(), Qt::Checked);
    EXPECT_TRUE(words->accurateButton()->isChecked());
}

// The endpoint is stored only when the address rule allows it; the model names as typed.
TEST(SettingsWindowTest, EndpointFieldsStoreAllowedAddressesOnly)
{
    WindowFixture f;
    PreferencesStore& preferences = f.s.fx.preferences;
    auto* keys = f.open<APIKeysSettingsView>(SettingsTab::apiKeys);
    ASSERT_TRUE(keys);
    EndpointSettingsSection* endpoint = keys->endpointSettings();
    EXPECT_EQ(endpoint->section()->isVisibleTo(f.window.get()), keys->personalKeyToggle()->isChecked());
    const auto finishEditing = [](QLineEdit* field, const QString& text) {
        field->setText(text);
        emit field->editingFinished();
    };
    finishEditing(endpoint->endpointField(), QStringLiteral("http://192.0.2.7:8000/v1"));
    EXPECT_FALSE(preferences.contains(OpenAIEndpointSettings::endpointKey));
    EXPECT_TRUE(endpoint->problemLine()->isVisibleTo(f.window.get()));
    EXPECT_EQ(endpoint->problemLine()->text(),
              QStringLiteral("Use an https address, or http only to this computer (localhost)."));
    finishEditing(endpoint->endpointField(), QStringLiteral(" http://localhost:8000/v1 "));
    EXPECT_EQ(preferences.stringValue(OpenAIEndpointSettings::endpointKey), QStringLiteral("http://localhost:8000/v1"));
    EXPECT_FALSE(endpoint->problemLine()->isVisibleTo(f.window.get()));
    finishEditing(endpoint->transcriptionModelField(), QStringLiteral("Systran/faster-whisper-small"));
    finishEditing(endpoint->translationModelField(), QStringLiteral("llama3"));
    EXPECT_EQ(OpenAIEndpointSettings::read(preferences).translationModel, QStringLiteral("llama3"));

    f.reopen();
    endpoint = f.open<APIKeysSettingsView>(SettingsTab::apiKeys)->endpointSettings();
    EXPECT_EQ(endpoint->endpointField()->text(), QStringLiteral("http://localhost:8000/v1"));
    EXPECT_EQ(endpoint->transcriptionModelField()->text(), QStringLiteral("Systran/faster-whisper-small"));
    finishEditing(endpoint->endpointField(), QString()); // back to OpenAI
    EXPECT_EQ(OpenAIEndpointSettings::read(preferences).endpoint, QString());
}
