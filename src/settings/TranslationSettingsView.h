#pragma once

#include "settings/SettingsForm.h"

class QCheckBox;
class QComboBox;
class QPlainTextEdit;

namespace tolvane {

class SettingsViewModel;

// Translation tab: the two translation switches, the target language and personalization.
class TranslationSettingsView : public settingsui::SettingsForm {
    Q_OBJECT
public:
    explicit TranslationSettingsView(SettingsViewModel& model, QWidget* parent = nullptr);

    QCheckBox* autoTranslateToggle() const { return m_enableTranslation; }
    QCheckBox* textWindowToggle() const { return m_enableTextTranslation; }
    QComboBox* targetPicker() const { return m_target; }
    QLabel* targetCaption() const { return m_targetCaption; }
    QCheckBox* personalizationToggle() const { return m_enablePersonalization; }
    QPlainTextEdit* contextEditor() const { return m_context; }
    QWidget* personalizationPanel() const { return m_personalization; }

private:
    void refresh();

    SettingsViewModel& m_model;
    QCheckBox* m_enableTranslation = nullptr;
    QCheckBox* m_enableTextTranslation = nullptr;
    QComboBox* m_target = nullptr;
    QLabel* m_targetCaption = nullptr;
    QCheckBox* m_enablePersonalization = nullptr;
    QWidget* m_personalization = nullptr;
    QPlainTextEdit* m_context = nullptr;
};

} // namespace tolvane
