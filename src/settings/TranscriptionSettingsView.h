#pragma once

#include "settings/SettingsForm.h"

class QButtonGroup;
class QComboBox;
class QProgressBar;
class QPushButton;

namespace tolvane {

class ModelListView;
class SettingsViewModel;
class SpeechWordsSettings;
class TranscriptionEngineManager;

// Transcription tab: the engine choice, the on-device model's state with Download and Retry,
// the list of models to choose from, the spoken language, and the word settings (vocabulary,
// replacements, languages, accuracy).
class TranscriptionSettingsView : public settingsui::SettingsForm {
    Q_OBJECT
public:
    TranscriptionSettingsView(SettingsViewModel& model, TranscriptionEngineManager* engineManager,
                              QWidget* parent = nullptr);

    QPushButton* engineButton(int index) const;
    QLabel* engineCaption() const { return m_engineCaption; }
    settingsui::FormSection* modelSection() const { return m_modelSection; }
    settingsui::FormSection* cloudSection() const { return m_cloudSection; }
    settingsui::StatusLine* modelStatus() const { return m_modelStatus; }
    QProgressBar* downloadProgress() const { return m_progress; }
    QPushButton* downloadButton() const { return m_download; }
    QPushButton* retryButton() const { return m_retry; }
    QComboBox* languagePicker() const { return m_language; }
    ModelListView* modelList() const { return m_modelList; }
    SpeechWordsSettings* wordSettings() const { return m_words; }

private:
    void refresh();
    void refreshProgress();
    void download();
    void retry();

    SettingsViewModel& m_model;
    TranscriptionEngineManager* m_engines;
    QButtonGroup* m_engineGroup = nullptr;
    QLabel* m_engineCaption = nullptr;
    settingsui::FormSection* m_modelSection = nullptr;
    settingsui::FormSection* m_cloudSection = nullptr;
    settingsui::StatusLine* m_modelStatus = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_retry = nullptr;
    QComboBox* m_language = nullptr;
    ModelListView* m_modelList = nullptr;
    SpeechWordsSettings* m_words = nullptr;
};

} // namespace tolvane
