#include "settings/APIKeysSettingsView.h"

#include "settings/EndpointSettingsSection.h"
#include "settings/SettingsSymbols.h"
#include "settings/SettingsViewModel.h"
#include "transcription/TranscriptionEngineManager.h"
#include "ui/WidgetFade.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

namespace tolvane {

using namespace settingsui;

namespace {

const QUrl openAIKeysPage(QStringLiteral("https://platform.openai.com/api-keys"));

} // namespace

APIKeysSettingsView::APIKeysSettingsView(SettingsViewModel& model, TranscriptionEngineManager* engineManager,
                                         std::function<void(SettingsTab)> navigateToTab, QWidget* parent)
    : SettingsForm(parent), m_model(model), m_engines(engineManager), m_navigateToTab(std::move(navigateToTab))
{
    m_switchSection = addSection();
    m_usePersonalKey = new QCheckBox(QStringLiteral("Use Personal API Key"), m_switchSection);
    m_switchSection->addRow(m_usePersonalKey);
    m_keyStatus = new StatusLine(m_switchSection);
    m_switchSection->addRow(m_keyStatus);

    m_keySection = addSection(QStringLiteral("OpenAI API Key"));
    auto* keyRow = new QHBoxLayout;
    m_keyField = new QLineEdit(m_keySection);
    m_keyField->setPlaceholderText(QStringLiteral("Enter your OpenAI API key"));
    m_keyField->setClearButtonEnabled(false);
    m_visibility = new QToolButton(m_keySection);
    m_visibility->setAutoRaise(true);
    keyRow->addWidget(m_keyField, 1);
    keyRow->addWidget(m_visibility);
    m_keySection->addRow(keyRow);

    m_saved = new StatusLine(m_keySection);
    m_saved->setStatus(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Key saved successfully"), green);
    m_keySection->addRow(m_saved);
    m_keyButtons = new QWidget(m_keySection);
    auto* buttons = new QHBoxLayout(m_keyButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    m_busy = new QProgressBar(m_keyButtons);
    m_busy->setRange(0, 0);
    m_busy->setFixedSize(48, 10);
    m_busy->setTextVisible(false);
    m_save = new QPushButton(QStringLiteral("Save Key"), m_keyButtons);
    m_save->setDefault(true);
    m_test = new QPushButton(QStringLiteral("Test Connection"), m_keyButtons);
    m_delete = new QPushButton(QStringLiteral("Delete Key"), m_keyButtons);
    setTextColor(m_delete, red);
    buttons->addWidget(m_busy);
    buttons->addWidget(m_save);
    buttons->addWidget(m_test);
    buttons->addWidget(m_delete);
    buttons->addStretch(1);
    m_keySection->addRow(m_keyButtons);
    m_testResult = new StatusLine(m_keySection);
    m_keySection->addRow(m_testResult);
    m_error = new StatusLine(m_keySection);
    m_keySection->addRow(m_error);
    m_keySection->setFooter(QStringLiteral("Get your key from <a href=\"%1\">%2</a>")
                                .arg(openAIKeysPage.toString(), openAIKeysPage.host()));
    m_keySection->footer()->setTextFormat(Qt::RichText);
    m_keySection->footer()->setOpenExternalLinks(true);
    m_keySection->footer()->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);

    m_endpoint = new EndpointSettingsSection(*this, m_model.preferences());

    m_featuresSection = addSection(QStringLiteral("Features Using Your Key"));
    const SettingsTab featureTabs[] = {SettingsTab::translation, SettingsTab::translation, SettingsTab::transcription};
    const QString featureLabels[] = {QStringLiteral("Dictation Translation"), QStringLiteral("Text Translation Window"),
                                     QStringLiteral("Cloud Transcription")};
    for (int i = 0; i < 3; ++i) {
        m_features[i] = new ValueButton(featureLabels[i], m_featuresSection);
        const SettingsTab tab = featureTabs[i];
        connect(m_features[i], &QPushButton::clicked, this, [this, tab] {
            if (m_navigateToTab)
                m_navigateToTab(tab);
        });
        m_featuresSection->addRow(m_features[i]);
    }
    m_featuresSection->setGraphicsEffect(new QGraphicsOpacityEffect(m_featuresSection));

    m_securitySection = addSection(QStringLiteral("Security"));
    m_securitySection->addRow(featureRow(QStringLiteral("key.viewfinder"),
                                         QStringLiteral("Stored securely in the desktop keyring (Secret Service)")));
    m_securitySection->addRow(featureRow(QStringLiteral("arrow.right.circle"),
                                         QStringLiteral("All requests go directly to OpenAI — nothing passes through Tolvane")));
    finish();

    m_keyField->setText(m_model.apiKey());
    connect(m_usePersonalKey, &QCheckBox::clicked, &m_model, &SettingsViewModel::setUsePersonalApiKey);
    connect(m_keyField, &QLineEdit::textEdited, &m_model, &SettingsViewModel::setApiKey);
    connect(m_visibility, &QToolButton::clicked, this, [this] { m_model.setApiKeyVisible(!m_model.isApiKeyVisible()); });
    connect(m_save, &QPushButton::clicked, this, [this] { m_model.validateAndSaveAPIKey(); });
    connect(m_test, &QPushButton::clicked, this, [this] { m_model.testAPIKey(); });
    connect(m_delete, &QPushButton::clicked, &m_model, &SettingsViewModel::deleteAPIKey);
    for (auto signal : {&SettingsViewModel::apiKeyChanged, &SettingsViewModel::isApiKeyVisibleChanged,
                        &SettingsViewModel::isTestingChanged, &SettingsViewModel::testResultChanged,
                        &SettingsViewModel::errorMessageChanged, &SettingsViewModel::isKeySavedChanged,
                        &SettingsViewModel::saveSuccessChanged, &SettingsViewModel::usePersonalApiKeyChanged,
                        &SettingsViewModel::enableTranslationChanged, &SettingsViewModel::enableTextTranslationChanged})
        connect(&m_model, signal, this, &APIKeysSettingsView::refresh);
    if (m_engines)
        connect(m_engines, &TranscriptionEngineManager::engineTypeChanged, this, &APIKeysSettingsView::refresh);
    refresh();
}

void APIKeysSettingsView::refresh()
{
    const bool on = m_model.usePersonalApiKey();
    const bool saved = m_model.isKeySaved();

    m_usePersonalKey->setChecked(on);
    m_keyStatus->setVisible(on);
    if (saved)
        m_keyStatus->setStatus(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Key configured and active"), green);
    else
        m_keyStatus->setStatus(QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("No API key configured"),
                               orange);
    m_switchSection->setFooter(
        !on      ? QStringLiteral("Route transcription and translation requests directly through your own OpenAI API key")
        : saved ? QStringLiteral("Active — all cloud requests go directly to OpenAI using your key, bypassing Tolvane "
                                  "entirely.")
                : QStringLiteral("Enter and save your OpenAI API key below to activate."));

    m_keySection->setVisible(on);
    m_endpoint->section()->setVisible(on);
    m_featuresSection->setVisible(on);
    if (m_keyField->text() != m_model.apiKey())
        m_keyField->setText(m_model.apiKey());
    const bool visible = m_model.isApiKeyVisible();
    m_keyField->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
    m_visibility->setIcon(QIcon(symbolPixmap(visible ? QStringLiteral("eye.slash.fill") : QStringLiteral("eye.fill"), 16,
                                             secondaryTextColor(palette()), devicePixelRatioF())));
    m_visibility->setToolTip(visible ? QStringLiteral("Hide API key") : QStringLiteral("Show API key"));

    const bool justSaved = m_model.saveSuccess();
    if (justSaved)
        WidgetFade::of(m_saved).show();
    else
        WidgetFade::of(m_saved).hideAtOnce(); // the key's buttons take its place
    m_keyButtons->setVisible(!justSaved);
    m_save->setVisible(!saved);
    m_test->setVisible(saved);
    m_delete->setVisible(saved);
    const bool canRun = !m_model.apiKey().isEmpty() && !m_model.isTesting();
    m_save->setEnabled(canRun);
    m_test->setEnabled(canRun);
    m_busy->setVisible(m_model.isTesting());

    const auto result = m_model.testResult();
    m_testResult->setVisible(result.has_value() && !justSaved);
    if (result == SettingsViewModel::TestResult::success)
        m_testResult->setStatus(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Connection successful!"), green);
    else if (result == SettingsViewModel::TestResult::failure)
        m_testResult->setStatus(QStringLiteral("xmark.circle.fill"), QStringLiteral("Connection failed"), red);
    const auto error = m_model.errorMessage();
    m_error->setVisible(error.has_value());
    if (error)
        m_error->setStatus(QStringLiteral("exclamationmark.triangle.fill"), *error, red);

    const auto value = [saved](bool active) {
        return !saved ? QStringLiteral("Inactive") : active ? QStringLiteral("On") : QStringLiteral("Off");
    };
    const bool cloud = m_engines && m_engines->engineType() == TranscriptionEngineType::cloud;
    const QColor valueColor = saved ? palette().color(QPalette::WindowText) : secondaryTextColor(palette());
    m_features[0]->setValue(value(m_model.enableTranslation()), valueColor);
    m_features[1]->setValue(value(m_model.enableTextTranslation()), valueColor);
    m_features[2]->setValue(value(cloud), valueColor);
    static_cast<QGraphicsOpacityEffect*>(m_featuresSection->graphicsEffect())->setOpacity(saved ? 1.0 : 0.6);
    m_featuresSection->setFooter(
        saved ? QStringLiteral("These features are routed through your personal OpenAI key. Click a row to adjust its "
                               "settings.")
              : QStringLiteral("Save a valid API key to activate these features."));
}

} // namespace tolvane
