#pragma once

#include "settings/SettingsForm.h"

#include <qcoro/qcorotask.h>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace tolvane {

class DictationKeyCheck;
class KeyboardService;
class SettingsViewModel;

// General tab: text case, the dictation key with its live check (and, on Wayland, the key the
// desktop bound, the GNOME toggle shortcut and the evdev choice), sound effects, launch at login.
class GeneralSettingsView : public settingsui::SettingsForm {
    Q_OBJECT
public:
    GeneralSettingsView(SettingsViewModel& model, KeyboardService* keyboard, QWidget* parent = nullptr);

    QComboBox* textCasePicker() const { return m_textCase; }
    QLabel* textCaseDescription() const { return m_textCaseDescription; }
    QComboBox* dictationKeyPicker() const { return m_dictationKey; }
    DictationKeyCheck* dictationKeyCheck() const { return m_keyCheck; }
    QCheckBox* soundToggle() const { return m_sound; }
    QCheckBox* launchAtLoginToggle() const { return m_launchAtLogin; }
    QLabel* desktopBoundKeyLabel() const { return m_desktopKey; }
    QCheckBox* evdevKeysToggle() const { return m_evdevKeys; }
    QPushButton* gnomeShortcutButton() const { return m_gnomeShortcut; }

private:
    void refresh();
    void dictationKeyChosen(const QString& name);
    void addWaylandKeyRows(settingsui::FormSection* section);
    void showDesktopBoundKey(const QString& key);
    QCoro::Task<void> showGnomeShortcut();
    QCoro::Task<void> toggleGnomeShortcut();

    SettingsViewModel& m_model;
    KeyboardService* m_keyboard;
    QComboBox* m_textCase = nullptr;
    QLabel* m_textCaseDescription = nullptr;
    QComboBox* m_dictationKey = nullptr;
    DictationKeyCheck* m_keyCheck = nullptr;
    QCheckBox* m_sound = nullptr;
    QCheckBox* m_launchAtLogin = nullptr;
    QLabel* m_desktopKey = nullptr;
    QCheckBox* m_evdevKeys = nullptr;
    QPushButton* m_gnomeShortcut = nullptr;
    QLabel* m_gnomeShortcutState = nullptr;
    bool m_gnomeShortcutInstalled = false;
};

} // namespace tolvane
