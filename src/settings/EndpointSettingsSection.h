#pragma once

#include <QObject>

class QLineEdit;

namespace tolvane {

class PreferencesStore;

namespace settingsui {
class FormSection;
class SettingsForm;
class StatusLine;
} // namespace settingsui

// The API Keys tab's OpenAI-compatible server: an optional endpoint (https, or http to this
// computer) and the model names it serves for transcription and translation. Empty fields mean
// OpenAI with its standard models. A field is stored when editing ends; an endpoint the address
// rule refuses is not stored, and the line below says why.
class EndpointSettingsSection : public QObject {
    Q_OBJECT
public:
    EndpointSettingsSection(settingsui::SettingsForm& form, PreferencesStore& preferences);

    settingsui::FormSection* section() const { return m_section; }
    QLineEdit* endpointField() const { return m_endpoint; }
    QLineEdit* transcriptionModelField() const { return m_transcriptionModel; }
    QLineEdit* translationModelField() const { return m_translationModel; }
    settingsui::StatusLine* problemLine() const { return m_problem; }

private:
    void storeEndpoint();

    PreferencesStore& m_preferences;
    settingsui::FormSection* m_section = nullptr;
    QLineEdit* m_endpoint = nullptr;
    QLineEdit* m_transcriptionModel = nullptr;
    QLineEdit* m_translationModel = nullptr;
    settingsui::StatusLine* m_problem = nullptr;
};

} // namespace tolvane
