#pragma once

#include "settings/SettingsForm.h"

class QCheckBox;
class QComboBox;

namespace tolvane {

class DictationKeyCheck;
class KeyboardService;
class SettingsViewModel;

// General tab: text case, the dictation key with its live check, sound effects, launch at login.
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

private:
    void refresh();
    void dictationKeyChosen(const QString& name);

    SettingsViewModel& m_model;
    KeyboardService* m_keyboard;
    QComboBox* m_textCase = nullptr;
    QLabel* m_textCaseDescription = nullptr;
    QComboBox* m_dictationKey = nullptr;
    DictationKeyCheck* m_keyCheck = nullptr;
    QCheckBox* m_sound = nullptr;
    QCheckBox* m_launchAtLogin = nullptr;
};

} // namespace tolvane
