#pragma once

#include "app/FloatingWindow.h"
#include "app/RecordingIndicatorView.h"
#include "dictation/RecordingViewModel.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace tolvane {

class FloatingWindow;
class KeyboardService;
class RecordingIndicatorView;
class RecordingViewModel;
class SessionManager;

// Owns the floating windows (recording indicator, translation popup, transient notice),
// starts key monitoring once a key backend can run, turns the sign-in callback into stored
// tokens, and stops monitoring at exit.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds launchChecks{300};
        std::chrono::milliseconds permissionPoll{2000};
        std::chrono::milliseconds noticeDuration{2000};
    };
    struct Windows {
        // The content of a notice window for `message` (320 x 60).
        std::function<QWidget*(const QString& message)> noticeView;
        // Shows or hides the text-translation popup; empty until translation is wired.
        std::function<void()> showTranslationPopup;
        std::function<void()> hideTranslationPopup;
    };

    AppDelegate(KeyboardService& keyboard, SessionManager& session, Windows windows, Timings timings,
                QObject* parent = nullptr);
    AppDelegate(KeyboardService& keyboard, SessionManager& session, Windows windows, QObject* parent = nullptr)
        : AppDelegate(keyboard, session, std::move(windows), Timings{}, parent)
    {
    }
    ~AppDelegate() override;

    void setRecordingViewModel(RecordingViewModel* viewModel) { m_recordingViewModel = viewModel; }

    // Launch finished: observers, then the permission checks shortly after.
    void didFinishLaunching();
    void openURLs(const QList<QUrl>& urls);
    void willTerminate();

    FloatingWindow* recordingWindow() const { return m_recordingWindow.get(); }
    RecordingIndicatorView* indicatorView() const { return m_indicator; }
    FloatingWindow* notificationWindow() const { return m_notificationWindow; }
    bool isPollingForPermission() const { return m_permissionPollTimer != nullptr; }

private:
    void observe(const QString& name, const QVariantMap& userInfo);
    void checkPermissions();
    void pollPermission();
    void permissionGranted();
    void recordingStateChanged(const QVariantMap& userInfo);
    void showRecordingWindow();
    void placeRecordingWindow();
    void showNotice(const QVariantMap& userInfo);

    KeyboardService& m_keyboard;
    SessionManager& m_session;
    Windows m_windows;
    const Timings m_timings;
    QPointer<RecordingViewModel> m_recordingViewModel;
    std::unique_ptr<FloatingWindow> m_recordingWindow;
    QPointer<RecordingIndicatorView> m_indicator;
    QPointer<FloatingWindow> m_notificationWindow;
    std::unique_ptr<QTimer> m_permissionPollTimer;
    bool m_launched = false;
};

} // namespace tolvane
