#pragma once

#include "app/FloatingWindow.h"
#include "app/RecordingIndicatorView.h"
#include "dictation/RecordingViewModel.h"
#include "translation/TranslationViewModel.h"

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
    AppDelegate(KeyboardService& keyboard, SessionManager& session, TranslationServices translation, Timings timings,
                QObject* parent = nullptr);
    AppDelegate(KeyboardService& keyboard, SessionManager& session, TranslationServices translation,
                QObject* parent = nullptr)
        : AppDelegate(keyboard, session, std::move(translation), Timings{}, parent)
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
    QWidget* translationWindow() const { return m_translationWindow; }
    TranslationViewModel* translationViewModel() const { return m_translationViewModel.get(); }
    bool isPollingForPermission() const { return m_permissionPollTimer != nullptr; }

signals:
    // No key backend can run yet: how the user can allow one (shown once at launch).
    void keyboardAccessMissing(const QString& instructions);

private:
    void observe(const QString& name, const QVariantMap& userInfo);
    void checkPermissions();
    void pollPermission();
    void permissionGranted();
    void recordingStateChanged(const QVariantMap& userInfo);
    void showRecordingWindow();
    void placeRecordingWindow();
    void showNotice(const QVariantMap& userInfo);
    void showTranslationPopup();
    void hideTranslationPopup();

    KeyboardService& m_keyboard;
    SessionManager& m_session;
    TranslationServices m_translationServices;
    const Timings m_timings;
    QPointer<RecordingViewModel> m_recordingViewModel;
    std::unique_ptr<FloatingWindow> m_recordingWindow;
    QPointer<RecordingIndicatorView> m_indicator;
    QPointer<FloatingWindow> m_notificationWindow;
    QPointer<QWidget> m_translationWindow;
    std::unique_ptr<TranslationViewModel> m_translationViewModel;
    std::unique_ptr<QTimer> m_permissionPollTimer;
    bool m_launched = false;
};

} // namespace tolvane
