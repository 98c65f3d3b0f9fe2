#include "settings/PrivacySettingsView.h"

#include "history/HistoryService.h"
#include "settings/SettingsViewModel.h"
#include "transcription/TranscriptionEngineManager.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>

namespace tolvane {

using namespace settingsui;

PrivacySettingsView::PrivacySettingsView(SettingsViewModel& model, TranscriptionEngineManager* engineManager,
                                         HistoryService* history, QWidget* parent)
    : SettingsForm(parent), m_model(model), m_engines(engineManager), m_history(history)
{
    m_privacy = addSection(QStringLiteral("Data Privacy"));

    FormSection* historySection = addSection(QStringLiteral("History"));
    historySection->addRow(textLabel(QStringLiteral("Tolvane stores your transcription history locally on your device."),
                                     subheadlineFont(), secondaryTextColor(palette()), historySection));
    m_clear = new QPushButton(QStringLiteral("Clear All History"), historySection);
    setTextColor(m_clear, red);
    m_clear->setEnabled(m_history != nullptr);
    auto* clearRow = new QHBoxLayout;
    clearRow->addWidget(m_clear);
    clearRow->addStretch(1);
    historySection->addRow(clearRow);
    finish();

    connect(m_clear, &QPushButton::clicked, this, &PrivacySettingsView::confirmClear);
    connect(&m_model, &SettingsViewModel::enableTranslationChanged, this, &PrivacySettingsView::refresh);
    connect(&m_model, &SettingsViewModel::enableTextTranslationChanged, this, &PrivacySettingsView::refresh);
    if (m_engines)
        connect(m_engines, &TranscriptionEngineManager::engineTypeChanged, this, &PrivacySettingsView::refresh);
    refresh();
}

void PrivacySettingsView::refresh()
{
    qDeleteAll(m_rows);
    m_rows.clear();
    struct Row {
        const char* symbol;
        QString text;
        QColor color;
    };
    QList<Row> rows;
    const bool cloud = m_engines && m_engines->engineType() == TranscriptionEngineType::cloud;
    if (cloud) {
        rows.append({"info.circle.fill", QStringLiteral("Audio is sent to OpenAI for transcription"), blue});
        rows.append({"checkmark.shield.fill", QStringLiteral("OpenAI does not store your audio data"), green});
    } else {
        rows.append({"checkmark.shield.fill", QStringLiteral("Audio is transcribed entirely on your device"), green});
        rows.append({"checkmark.shield.fill", QStringLiteral("No audio data leaves your computer"), green});
    }
    if (m_model.enableTranslation() || m_model.enableTextTranslation())
        rows.append({"info.circle.fill", QStringLiteral("Text is sent to OpenAI for translation"), blue});
    rows.append({"checkmark.shield.fill", QStringLiteral("History is stored locally on your device"), green});
    rows.append({"checkmark.shield.fill",
                 QStringLiteral("API key is securely stored in the desktop keyring (Secret Service)"), green});
    for (const Row& row : rows) {
        QWidget* widget = privacyInfoRow(QString::fromLatin1(row.symbol), row.text, row.color);
        widget->setProperty("privacyText", row.text);
        m_privacy->addRow(widget);
        m_rows.append(widget);
    }
}

QStringList PrivacySettingsView::privacyTexts() const
{
    QStringList texts;
    for (QWidget* row : m_rows)
        texts << row->property("privacyText").toString();
    return texts;
}

void PrivacySettingsView::confirmClear()
{
    if (!m_history || m_confirmation)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear All History?"),
                                QStringLiteral("This will permanently delete all transcription history. This action "
                                               "cannot be undone."),
                                QMessageBox::NoButton, window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QMessageBox::Cancel);
    QPushButton* clear = box->addButton(QStringLiteral("Clear"), QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    connect(clear, &QPushButton::clicked, this, [this] {
        if (m_history)
            m_history->clearHistory();
    });
    m_confirmation = box;
    box->open();
}

} // namespace tolvane
