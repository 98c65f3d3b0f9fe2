#include "app/AppDelegate.h"

#include "account/SessionManager.h"
#include "app/FloatingWindow.h"
#include "app/RecordingIndicatorView.h"
#include "core/Logger.h"
#include "core/NotificationHub.h"
#include "dictation/KeyboardService.h"
#include "dictation/RecordingViewModel.h"

#include <QUrlQuery>

namespace tolvane {

namespace {

constexpr QSize indicatorSize(320, 180);
constexpr QSize noticeSize(320, 60);
constexpr int bottomMargin = 80;

} // namespace

AppDelegate::AppDelegate(KeyboardService& keyboard, SessionManager& session, Windows windows, Timings timings,
                         QObject* parent)
    : QObject(parent), m_keyboard(keyboard), m_session(session), m_windows(std::move(windows)), m_timings(timings)
{
}

AppDelegate::~AppDelegate()
{
    if (m_notificationWindow)
        delete m_notificationWindow.data();
}

void AppDelegate::didFinishLaunching()
{
    if (std::exchange(m_launched, true))
        return;
    connect(&NotificationHub::shared(), &NotificationHub::posted, this, &AppDelegate::observe);
    QTimer::singleShot(m_timings.launchChecks, this, &AppDelegate::checkPermissions);
}

void AppDelegate::observe(const QString& name, const QVariantMap& userInfo)
{
    if (name == Notifications::recordingStateChanged)
        recordingStateChanged(userInfo);
    else if (name == Notifications::showTranslationPopup) {
        if (m_windows.showTranslationPopup)
            m_windows.showTranslationPopup();
    } else if (name == Notifications::hideTranslationPopup) {
        if (m_windows.hideTranslationPopup)
            m_windows.hideTranslationPopup();
    } else if (name == Notifications::showTranslationNotification)
        showNotice(userInfo);
}

void AppDelegate::checkPermissions()
{
    // The Linux desktop has no microphone permission: a device that cannot be opened fails
    // the recording itself. Key monitoring needs a backend that can run.
    if (m_keyboard.isTrusted()) {
        permissionGranted();
        return;
    }
    m_keyboard.requestAccessibilityPermission();
    m_permissionPollTimer = std::make_unique<QTimer>();
    m_permissionPollTimer->setInterval(m_timings.permissionPoll);
    connect(m_permissionPollTimer.get(), &QTimer::timeout, this, &AppDelegate::pollPermission);
    m_permissionPollTimer->start();
}

void AppDelegate::pollPermission()
{
    if (m_keyboard.isTrusted())
        permissionGranted();
}

void AppDelegate::permissionGranted()
{
    m_permissionPollTimer.reset();
    if (m_recordingViewModel)
        m_keyboard.startMonitoring();
    NotificationHub::shared().post(Notifications::accessibilityPermissionsChanged);
}

void AppDelegate::recordingStateChanged(const QVariantMap& userInfo)
{
    const QVariant value = userInfo.value(QStringLiteral("state"));
    if (value.typeId() != QMetaType::QString)
        return;
    const QString state = value.toString();
    if (state == QLatin1String("recording") || state == QLatin1String("processing") || state == QLatin1String("error"))
        showRecordingWindow();
    else if (state == QLatin1String("idle") && m_recordingWindow)
        m_recordingWindow->hide(); // kept for the next dictation
}

void AppDelegate::showRecordingWindow()
{
    if (!m_recordingViewModel)
        return;
    if (!m_recordingWindow) {
        m_recordingWindow = std::make_unique<FloatingWindow>(indicatorSize);
        m_recordingWindow->setObjectName(QStringLiteral("recordingWindow"));
        m_recordingWindow->setWindowTitle(QStringLiteral("Tolvane"));
        KeyboardService* keyboard = &m_keyboard;
        m_indicator = new RecordingIndicatorView(*m_recordingViewModel, [keyboard] { return keyboard->dictationKeyName(); });
        m_recordingWindow->setContent(m_indicator);
        // An error card may need more room than the standard size; it is never cut off.
        connect(m_indicator, &RecordingIndicatorView::preferredWindowSizeChanged, this, &AppDelegate::placeRecordingWindow);
    }
    placeRecordingWindow();
    m_recordingWindow->orderFront();
}

void AppDelegate::placeRecordingWindow()
{
    if (!m_recordingWindow || !m_indicator)
        return;
    m_recordingWindow->resize(m_indicator->preferredWindowSize());
    m_recordingWindow->placeAtBottomCentre(bottomMargin);
}

void AppDelegate::showNotice(const QVariantMap& userInfo)
{
    const QVariant value = userInfo.value(QStringLiteral("message"));
    const QString message = value.typeId() == QMetaType::QString ? value.toString() : QStringLiteral("Done");
    if (m_notificationWindow) {
        m_notificationWindow->hide();
        m_notificationWindow->deleteLater();
        m_notificationWindow = nullptr;
    }
    if (!m_windows.noticeView)
        return;
    auto* window = new FloatingWindow(noticeSize, /*clickThrough=*/true);
    window->setObjectName(QStringLiteral("notificationWindow"));
    window->setContent(m_windows.noticeView(message));
    window->setFixedSize(noticeSize);
    window->placeAtBottomCentre(bottomMargin);
    m_notificationWindow = window;
    window->orderFront();
    QTimer::singleShot(m_timings.noticeDuration, window, [this, window] {
        window->hide();
        // A newer notice has its own timer and is left alone.
        if (m_notificationWindow == window)
            m_notificationWindow = nullptr;
        window->deleteLater();
    });
}

void AppDelegate::openURLs(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        if (url.scheme() != QLatin1String("tolvane") || url.host() != QLatin1String("auth")
            || url.path() != QLatin1String("/callback"))
            continue;
        const QUrlQuery query(url);
        const auto firstValue = [&query](const QString& name) -> std::optional<QString> {
            for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded))
                if (key == name)
                    return value;
            return std::nullopt;
        };
        const std::optional<QString> access = firstValue(QStringLiteral("access_token"));
        const std::optional<QString> refresh = firstValue(QStringLiteral("refresh_token"));
        if (!access || !refresh || access->isEmpty() || refresh->isEmpty()) {
            Logger::shared().generalLogger.notice(QStringLiteral("⚠️ Auth callback missing tokens"));
            continue;
        }
        m_session.handleAuthCallback(*access, *refresh);
    }
}

void AppDelegate::willTerminate()
{
    m_permissionPollTimer.reset();
    if (m_recordingViewModel)
        m_recordingViewModel->stopKeyboardMonitoring();
}

} // namespace tolvane
