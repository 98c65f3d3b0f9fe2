#pragma once

#include "settings/SettingsForm.h"
#include "settings/SettingsTab.h"

#include <functional>

class QCheckBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tolvane {

class EndpointSettingsSection;
class SettingsViewModel;
class TranscriptionEngineManager;

// API Keys tab: the personal-key switch, key entry with check, save and delete, the
// OpenAI-compatible server the key's requests may go to instead, the features the key serves,
// and where the key is kept.
class APIKeysSettingsView : public settingsui::SettingsForm {
    Q_OBJECT
public:
    APIKeysSettingsView(SettingsViewModel& model, TranscriptionEngineManager* engineManager,
                        std::function<void(SettingsTab)> navigateToTab, QWidget* parent = nullptr);

    QCheckBox* personalKeyToggle() const { return m_usePersonalKey; }
    settingsui::StatusLine* keyStatus() const { return m_keyStatus; }
    settingsui::FormSection* switchSection() const { return m_switchSection; }
    settingsui::FormSection* keySection() const { return m_keySection; }
    settingsui::FormSection* featuresSection() const { return m_featuresSection; }
    settingsui::FormSection* securitySection() const { return m_securitySection; }
    QLineEdit* keyField() const { return m_keyField; }
    QToolButton* visibilityButton() const { return m_visibility; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* testButton() const { return m_test; }
    QPushButton* deleteButton() const { return m_delete; }
    settingsui::StatusLine* savedLine() const { return m_saved; }
    settingsui::StatusLine* testResultLine() const { return m_testResult; }
    settingsui::StatusLine* errorLine() const { return m_error; }
    settingsui::ValueButton* featureButton(int index) const { return m_features[index]; }
    EndpointSettingsSection* endpointSettings() const { return m_endpoint; }

private:
    void refresh();

    SettingsViewModel& m_model;
    TranscriptionEngineManager* m_engines;
    std::function<void(SettingsTab)> m_navigateToTab;
    settingsui::FormSection* m_switchSection = nullptr;
    settingsui::FormSection* m_keySection = nullptr;
    settingsui::FormSection* m_featuresSection = nullptr;
    settingsui::FormSection* m_securitySection = nullptr;
    QCheckBox* m_usePersonalKey = nullptr;
    settingsui::StatusLine* m_keyStatus = nullptr;
    QLineEdit* m_keyField = nullptr;
    QToolButton* m_visibility = nullptr;
    QWidget* m_keyButtons = nullptr;
    QProgressBar* m_busy = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_test = nullptr;
    QPushButton* m_delete = nullptr;
    settingsui::StatusLine* m_saved = nullptr;
    settingsui::StatusLine* m_testResult = nullptr;
    settingsui::StatusLine* m_error = nullptr;
    settingsui::ValueButton* m_features[3] = {};
    EndpointSettingsSection* m_endpoint = nullptr;
};

} // namespace tolvane
