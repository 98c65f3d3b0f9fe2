#pragma once

#include "dictation/TextCaseFormat.h"

#include <QMenu>
#include <QPointer>

#include <functional>

namespace tolvane {

class AudioRecordingService;
class KeyboardService;
class PreferencesStore;
class RecordingViewModel;

// The settings the menu shows and changes; every change is stored at once.
class MenuSettings {
public:
    virtual ~MenuSettings() = default;
    virtual QString targetLanguage() const = 0;
    virtual void setTargetLanguage(const QString& name) = 0;
    virtual void setEnableTranslation(bool on) = 0;
    virtual TextCaseFormat textCaseFormat() const = 0;
    virtual void setTextCaseFormat(TextCaseFormat format) = 0;
};

// The tray menu: history, the three most used dictation settings (translation target, text
// case, microphone), keyboard access, settings and quit. Refreshes itself each time it opens.
class MenuBarView : public QMenu {
    Q_OBJECT
public:
    struct Services {
        RecordingViewModel& viewModel;
        KeyboardService& keyboard;
        MenuSettings& settings;
        AudioRecordingService& recorder;
        PreferencesStore& preferences;
    };
    struct Windows {
        std::function<void()> openHistory;
        // Makes a new settings window; the menu keeps it until it closes.
        std::function<QWidget*()> createSettingsWindow;
        std::function<void()> quit;
    };

    MenuBarView(Services services, Windows windows, QWidget* parent = nullptr);

    QWidget* settingsWindow() const { return m_settingsWindow; }

    // Refreshes permission state, microphones and check marks, as opening the menu does.
    void refresh();

    // The menu's actions (tests and the tray drive them like a user).
    void openSettingsWindow();
    void grantPermissions();

private:
    void rebuild();
    void scheduleRebuild();
    void fillTranslateMenu(QMenu& menu);
    void fillTextCaseMenu(QMenu& menu);
    void fillMicrophoneMenu(QMenu& menu);
    void showAlert(const QString& title, const QString& text);

    Services m_services;
    Windows m_windows;
    bool m_hasAccessibilityPermissions = false;
    bool m_rebuildWhenHidden = false;
    QPointer<QWidget> m_settingsWindow;
    QString m_selectedDeviceName = QStringLiteral("System Default");
};

} // namespace tolvane
