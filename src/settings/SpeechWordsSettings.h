#pragma once

#include "dictation/TextReplacements.h"

#include <QObject>

#include <qcoro/qcorotask.h>

class QButtonGroup;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace tolvane {

class PreferencesStore;

namespace settingsui {
class FormSection;
class SettingsForm;
class StatusLine;
} // namespace settingsui

// The Transcription tab's word settings, added to its form as sections of their own: "Words and
// names" the engines should expect, the "spoken → written" replacements with their JSON file,
// the languages to auto-detect among, and the accuracy. Each change is stored at once.
class SpeechWordsSettings : public QObject {
    Q_OBJECT
public:
    SpeechWordsSettings(settingsui::SettingsForm& form, PreferencesStore& preferences);

    QPlainTextEdit* vocabularyField() const { return m_vocabulary; }
    QLabel* vocabularyCount() const { return m_vocabularyCount; }
    QTableWidget* replacementsTable() const { return m_replacements; }
    QPushButton* addReplacementButton() const { return m_add; }
    QPushButton* removeReplacementButton() const { return m_remove; }
    QPushButton* importButton() const { return m_import; }
    QPushButton* exportButton() const { return m_export; }
    settingsui::StatusLine* fileStatus() const { return m_fileStatus; }
    settingsui::FormSection* languagesSection() const { return m_languagesSection; }
    QListWidget* languageList() const { return m_languages; }
    QRadioButton* fasterButton() const { return m_faster; }
    QRadioButton* accurateButton() const { return m_accurate; }

    // The replacements file of a path as the import reads it, for the dialog's answer.
    QCoro::Task<void> importFrom(QString path);
    QCoro::Task<void> exportTo(QString path);

    // Shows the language list only while the spoken language is Auto-Detect.
    void setAutoDetect(bool autoDetect);

private:
    void storeVocabulary();
    void storeReplacements();
    void storeLanguages();
    void showReplacements(const TextReplacements& rules);
    void chooseFile(bool forImport);

    PreferencesStore& m_preferences;
    QPlainTextEdit* m_vocabulary = nullptr;
    QLabel* m_vocabularyCount = nullptr;
    QTableWidget* m_replacements = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_remove = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_export = nullptr;
    settingsui::StatusLine* m_fileStatus = nullptr;
    settingsui::FormSection* m_languagesSection = nullptr;
    QListWidget* m_languages = nullptr;
    QButtonGroup* m_accuracy = nullptr;
    QRadioButton* m_faster = nullptr;
    QRadioButton* m_accurate = nullptr;
    bool m_showing = false; // filling the table: its change signals are not the user's edits
};

} // namespace tolvane
