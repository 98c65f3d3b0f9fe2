#include "settings/EndpointSettingsSection.h"

#include "account/OpenAIEndpointSettings.h"
#include "core/PreferencesStore.h"
#include "settings/SettingsForm.h"

#include <QLineEdit>

namespace tolvane {

using namespace settingsui;

EndpointSettingsSection::EndpointSettingsSection(SettingsForm& form, PreferencesStore& preferences)
    : QObject(&form), m_preferences(preferences)
{
    m_section = form.addSection(QStringLiteral("OpenAI-Compatible Server"));
    const auto field = [this](const QString& key, const QString& placeholder) {
        auto* edit = new QLineEdit(m_section);
        edit->setPlaceholderText(placeholder);
        edit->setText(m_preferences.stringValue(key).value_or(QString()));
        return edit;
    };
    m_endpoint = field(OpenAIEndpointSettings::endpointKey, QStringLiteral("OpenAI (for example http://localhost:8000/v1)"));
    m_transcriptionModel = field(OpenAIEndpointSettings::transcriptionModelKey, QStringLiteral("gpt-4o-transcribe"));
    m_translationModel = field(OpenAIEndpointSettings::translationModelKey, QStringLiteral("gpt-4.1-mini"));
    m_section->addRow(labelledRow(QStringLiteral("Endpoint"), m_endpoint));
    m_section->addRow(labelledRow(QStringLiteral("Transcription model"), m_transcriptionModel));
    m_section->addRow(labelledRow(QStringLiteral("Translation model"), m_translationModel));
    m_problem = new StatusLine(m_section);
    m_problem->hide();
    m_section->addRow(m_problem);
    m_section->setFooter(QStringLiteral("For your own server (faster-whisper, LocalAI) or another OpenAI-compatible "
                                        "service. Leave empty to use OpenAI. A server on this computer needs no key."));

    connect(m_endpoint, &QLineEdit::editingFinished, this, &EndpointSettingsSection::storeEndpoint);
    connect(m_transcriptionModel, &QLineEdit::editingFinished, this, [this] {
        m_preferences.setString(OpenAIEndpointSettings::transcriptionModelKey, m_transcriptionModel->text().trimmed());
    });
    connect(m_translationModel, &QLineEdit::editingFinished, this, [this] {
        m_preferences.setString(OpenAIEndpointSettings::translationModelKey, m_translationModel->text().trimmed());
    });
}

void EndpointSettingsSection::storeEndpoint()
{
    const QString endpoint = m_endpoint->text().trimmed();
    if (const auto problem = endpointProblem(endpoint)) {
        m_problem->setStatus(QStringLiteral("exclamationmark.triangle.fill"), *problem, red);
        m_problem->show();
        return;
    }
    m_problem->hide();
    m_preferences.setString(OpenAIEndpointSettings::endpointKey, endpoint);
}

} // namespace tolvane
