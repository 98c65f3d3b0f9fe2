#include "app/TolvaneApp.h"

#include "account/KeychainService.h"
#include "account/SessionManager.h"
#include "app/AppDelegate.h"
#include "app/HistoryPanel.h"
#include "app/MenuBarView.h"
#include "app/SingleInstance.h"
#include "app/TrayIcon.h"
#include "app/UnixSignalQuit.h"
#include "app/WelcomeCard.h"
#include "audio/AudioRecordingService.h"
#include "audio/SoundService.h"
#include "core/DataFolders.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "core/SharedInstance.h"
#include "dictation/DictationAdapters.h"
#include "dictation/KeyboardService.h"
#include "dictation/PerplexityService.h"
#include "dictation/RecordingViewModel.h"
#include "dictation/UnsentRecordingRetry.h"
#include "history/HistoryService.h"
#include "history/UnsentRecordings.h"
#include "platform/Clipboard.h"
#include "platform/DesktopSession.h"
#include "platform/LoginItem.h"
#include "platform/ModifierEvents.h"
#include "platform/SecretStore.h"
#include "speech/AudioDecoder.h"
#include "settings/ApplicationDiagnostics.h"
#include "settings/DiagnosticsReport.h"
#include "settings/LaunchAtLoginService.h"
#include "settings/SettingsViewModel.h"
#include "settings/SettingsWindow.h"
#include "settings/UpdateDialogPresenter.h"
#include "settings/UpdateManager.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"
#include "translation/TranslationViewModel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include <cstdio>

namespace tolvane {

namespace {

// The menu changes its three settings through the settings model, so an open settings window
// shows them at once.
class SettingsModelMenuSettings : public MenuSettings {
public:
    explicit SettingsModelMenuSettings(SettingsViewModel& model) : m_model(model) {}
    QString targetLanguage() const override { return m_model.targetLanguage(); }
    void setTargetLanguage(const QString& name) override { m_model.setTargetLanguage(name); }
    void setEnableTranslation(bool on) override { m_model.setEnableTranslation(on); }
    TextCaseFormat textCaseFormat() const override { return m_model.textCaseFormat(); }
    void setTextCaseFormat(TextCaseFormat format) override { m_model.setTextCaseFormat(format); }

private:
    SettingsViewModel& m_model;
};

} // namespace

// Every long-lived service, made in dependency order. The app owns the process-wide shared
// instances, so `X::shared()` hands out these and they are destroyed, in reverse order, before Qt.
struct TolvaneApp::Services {
    PreferencesStore& preferences = PreferencesStore::standard();
    SharedInstance<KeychainService> ownKeychain{std::make_unique<KeychainService>(makeSecretServiceStore(), preferences)};
    KeychainService& keychain = *ownKeychain;
    SharedInstance<SessionManager> ownSession{SessionManager::create(keychain, preferences)};
    SessionManager& session = *ownSession;
    SharedInstance<TolvaneAPIClient> ownApi{std::make_unique<TolvaneAPIClient>(session, preferences)};
    TolvaneAPIClient& api = *ownApi;
    SharedInstance<SoundService> ownSounds{std::make_unique<SoundService>(preferences)};
    SoundService& sounds = *ownSounds;
    SharedInstance<PerplexityService> ownSearch{std::make_unique<PerplexityService>(
        PerplexityService::configuredSearchAddress(), [](const QUrl& url) { return QDesktopServices::openUrl(url); })};
    PerplexityService& search = *ownSearch;
    SharedInstance<KeyboardService> ownKeyboard{std::make_unique<KeyboardService>(createDesktopModifierMonitorPlatform())};
    KeyboardService& keyboard = *ownKeyboard;
    SharedInstance<HistoryService> ownHistory{std::make_unique<HistoryService>(preferences)};
    HistoryService& history = *ownHistory;
    TranscriptionEngineManager engines{preferences, keychain, api,
                                       std::make_unique<OpenAIService>(ServiceConfiguration::fromEnvironment(), &preferences)};
    SharedInstance<LaunchAtLoginService> ownLaunchAtLogin{std::make_unique<LaunchAtLoginService>(createDesktopLoginItem())};
    LaunchAtLoginService& launchAtLogin = *ownLaunchAtLogin;
    SharedInstance<UpdateManager> ownUpdates{
        std::make_unique<UpdateManager>(UpdateManager::applicationOptions(), preferences)};
    UpdateManager& updates = *ownUpdates;
    UpdateDialogPresenter updateDialogs{updates};
    SharedInstance<SettingsViewModel> ownSettings{
        std::make_unique<SettingsViewModel>(preferences, keychain, &session, launchAtLogin)};
    SettingsViewModel& settings = *ownSettings;
    SettingsModelMenuSettings menuSettings{settings};
    AudioRecordingService recorder{preferences}; // the controller's; its device list serves the menu
    DictationAdapters dictation{{session, engines, keychain, api, keyboard, search, history, sounds, preferences}};
    UnsentRecordings unsent;
    OpenAITranslator retryTranslator{
        std::make_unique<OpenAIService>(ServiceConfiguration::fromEnvironment(), &preferences)};
    UnsentRecordingRetry unsentRetry{{dictation.engines(), dictation.translationRoutes(retryTranslator), history,
                                      preferences, unsent, createDesktopClipboard()}};
};

TolvaneApp::TolvaneApp(std::unique_ptr<SingleInstance> instance, QObject* parent)
    : QObject(parent), m_services(std::make_unique<Services>()), m_instance(std::move(instance))
{
    Services& s = *m_services;
    DictationCollaborators collaborators = s.dictation.collaborators(
        s.recorder, std::make_unique<OpenAIService>(ServiceConfiguration::fromEnvironment(), &s.preferences));
    collaborators.unsent = &s.unsent;
    m_recordingViewModel = std::make_unique<RecordingViewModel>(std::move(collaborators));

    m_delegate = std::make_unique<AppDelegate>(
        s.keyboard, s.session,
        TranslationServices{s.keychain, s.session, s.api, s.history, s.preferences,
                            ServiceConfiguration::fromEnvironment(s.preferences)});
    m_delegate->setRecordingViewModel(m_recordingViewModel.get());

    MenuBarView::Windows menuWindows;
    menuWindows.openHistory = [this] {
        openHistoryPanel(m_services->history, m_services->unsent, m_services->unsentRetry);
    };
    menuWindows.createSettingsWindow = [this] { return createSettingsWindow(); };
    menuWindows.quit = [this] { quit(); };
    m_menu = std::make_unique<MenuBarView>(
        MenuBarView::Services{*m_recordingViewModel, s.keyboard, s.menuSettings, s.recorder, s.preferences},
        std::move(menuWindows));
    m_tray = std::make_unique<TrayIcon>(*m_recordingViewModel, *m_menu);
    // The tooltip follows the speech model while it is being prepared.
    const auto showModelInToolTip = [this] { m_tray->setToolTip(trayToolTip(m_services->engines)); };
    connect(&s.engines, &TranscriptionEngineManager::onDeviceModelStateChanged, m_tray.get(), showModelInToolTip);
    connect(&s.engines, &TranscriptionEngineManager::downloadProgressChanged, m_tray.get(), showModelInToolTip);
    connect(&s.engines, &TranscriptionEngineManager::engineTypeChanged, m_tray.get(), showModelInToolTip);
    connect(m_delegate.get(), &AppDelegate::keyboardAccessMissing, this, [this](const QString& instructions) {
        m_tray->showMessage(QStringLiteral("Tolvane cannot see your keyboard yet"), instructions,
                            QSystemTrayIcon::Warning, 15'000);
    });

    if (m_instance) {
        connect(m_instance.get(), &SingleInstance::urlsReceived, this, &TolvaneApp::openURLs);
        connect(m_instance.get(), &SingleInstance::commandReceived, this, [this](const QString& option) {
            if (option == QLatin1String("--toggle"))
                m_recordingViewModel->toggleHandsFree();
        });
    }
    m_signals = std::make_unique<UnixSignalQuit>();
    connect(m_signals.get(), &UnixSignalQuit::quitRequested, this, &TolvaneApp::quit);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_delegate->willTerminate(); });
}

TolvaneApp::~TolvaneApp()
{
    // Reverse order: nothing shown or monitoring outlives the services it uses.
    m_delegate->willTerminate();
    // Windows left open hold on to the services, which now go before Qt does.
    delete m_menu->settingsWindow();
    delete m_welcome.data();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("historyPanel"))
            delete window;
    m_tray.reset();
    m_menu.reset();
    m_delegate.reset();
    m_recordingViewModel.reset();
    m_services->preferences.flush();
    m_services.reset();
}

void TolvaneApp::launch(const QStringList& urls)
{
    // This is the only instance: whatever lies in the recordings folder was left by a run that
    // ended before its transcription finished.
    m_services->unsent.adoptLeftovers(DataFolders::recordings());
    m_services->unsent.prune();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Logger::shared().generalLogger.notice(
            QStringLiteral("⚠️ No system tray found; the Tolvane icon appears when the panel offers one"));
    m_tray->show();
    logDesktopRoutes();
    m_delegate->didFinishLaunching();
    if (m_services->preferences.isNew())
        showWelcome();
    openURLs(urls);
}

void TolvaneApp::logDesktopRoutes()
{
    const SessionFacts facts = probeSessionFacts();
    const RouteDescriptions routes = describeRoutes(chooseRoutes(facts), facts);
    Logger::shared().generalLogger.notice(QStringLiteral("🖥️ Session: ") + sessionTypeText() + QStringLiteral("; Keys: ")
                                          + routes.keys + QStringLiteral("; Paste: ") + routes.paste
                                          + QStringLiteral("; Clipboard: ") + routes.clipboard
                                          + QStringLiteral("; Indicator: ") + routes.indicator);
}

void TolvaneApp::showWelcome()
{
    auto* card = new WelcomeCard(m_services->engines, m_services->keyboard.dictationKeyName());
    card->setObjectName(QStringLiteral("welcomeCard"));
    m_welcome = card;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        card->move(screen->availableGeometry().center() - QPoint(card->width() / 2, card->sizeHint().height() / 2));
    card->show();
    Logger::shared().generalLogger.info(QStringLiteral("👋 First start: welcome card shown"));
}

void TolvaneApp::openURLs(const QStringList& urls)
{
    QList<QUrl> parsed;
    for (const QString& url : urls)
        parsed << QUrl(url);
    m_delegate->openURLs(parsed);
}

QWidget* TolvaneApp::createSettingsWindow()
{
    Services& s = *m_services;
    SettingsWindowServices services;
    services.engineManager = &s.engines;
    services.session = &s.session;
    services.history = &s.history;
    services.updateManager = &s.updates;
    services.keyboard = &s.keyboard;
    services.appVersion = QStringLiteral(TOLVANE_VERSION);
    services.diagnosticsSources = [this] {
        Services& s = *m_services;
        return withDesktopDefaults(
            applicationDiagnosticsSources(s.keyboard, s.engines, s.session, s.keychain, s.preferences));
    };
    auto* window = new SettingsWindow(s.settings, std::move(services));
    window->setObjectName(QStringLiteral("settingsWindow"));
    // Closing ends this window; the next "Settings" makes a new one.
    connect(window, &SettingsWindow::closed, window, &QObject::deleteLater);
    window->present(); // centred, on the Account tab
    return window;
}

void TolvaneApp::quit() { QCoreApplication::quit(); }

namespace {

// Qt cannot place or raise windows on a Wayland session, so the cards go through XWayland.
void preferXWaylandForFloatingWindows()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    if (isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int runTolvaneApp(int argc, char** argv, const QStringList& urls)
{
    if (!hasDisplay()) {
        std::fputs("tolvane: no display to show the tray icon on (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                   "Start Tolvane from your desktop session, or see 'tolvane --help' for the commands.\n",
                   stderr);
        return 1;
    }
    preferXWaylandForFloatingWindows();
    // FFmpeg's own lines (the AAC encoder's "Qavg: …") are for debugging only.
    speech::setAudioDecoderLogging(!qEnvironmentVariableIsEmpty("TOLVANE_DEBUG"));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    Logger::captureQtMessages();

    auto instance = std::make_unique<SingleInstance>();
    if (!instance->listen()) {
        // Another start won the race in the meantime.
        if (SingleInstance::handOver(urls))
            return 0;
        std::fprintf(stderr, "tolvane: %s\n", qPrintable(instance->errorString()));
        return 1;
    }
    int exitCode = 0;
    {
        TolvaneApp tolvane(std::move(instance));
        tolvane.launch(urls);
        exitCode = QApplication::exec();
    }
    return exitCode;
}

} // namespace tolvane
