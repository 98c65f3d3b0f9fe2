#pragma once

#include "settings/SettingsForm.h"

#include <QPointer>

#include <QMessageBox>

namespace tolvane {

class HistoryService;
class SettingsViewModel;
class TranscriptionEngineManager;

// Privacy tab: where audio, text and the key go, and clearing the history (after a confirmation).
class PrivacySettingsView : public settingsui::SettingsForm {
    Q_OBJECT
public:
    PrivacySettingsView(SettingsViewModel& model, TranscriptionEngineManager* engineManager, HistoryService* history,
                        QWidget* parent = nullptr);

    // The texts of the "Data Privacy" rows, top to bottom.
    QStringList privacyTexts() const;
    QPushButton* clearButton() const { return m_clear; }
    // The confirmation while it is shown.
    QMessageBox* confirmation() const { return m_confirmation; }

private:
    void refresh();
    void confirmClear();

    SettingsViewModel& m_model;
    TranscriptionEngineManager* m_engines;
    HistoryService* m_history;
    settingsui::FormSection* m_privacy = nullptr;
    QList<QWidget*> m_rows;
    QPushButton* m_clear = nullptr;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace tolvane
