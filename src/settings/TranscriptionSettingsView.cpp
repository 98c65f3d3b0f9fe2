/*
 * Builds the Transcription settings tab on top of SettingsForm: an engine chooser, the on-device
 * model's status and downloads, the spoken language and the word settings from
 * SpeechWordsSettings. The engine and model sections are created only when an engine manager is
 * given; the language section and word settings are always present. User actions go straight to
 * the engine manager or the view model, and their change signals call refresh, which rebuilds
 * every visible state from those sources rather than from the controls. refreshProgress updates
 * just the download bar and text as progress signals arrive.
 */
#include "settings/TranscriptionSettingsView.h"

#include "settings/ModelListView.h"
#include "transcription/LanguageTables.h"
#include "settings/SettingsViewModel.h"
#include "settings/SpeechWordsSettings.h"
#include "transcription/TranscriptionEngineManager.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

namespace tolvane {

using namespace settingsui;

namespace {

// SI units with one decimal, e.g. 1500000 bytes become "1.5 MB" with the locale's decimal
// separator.
QString megabytes(qint64 bytes) { return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat); }

} // namespace

TranscriptionSettingsView::TranscriptionSettingsView(SettingsViewModel& model, TranscriptionEngineManager* engineManager,
                                                     QWidget* parent)
    : SettingsForm(parent), m_model(model), m_engines(engineManager)
{
    const QColor secondary = secondaryTextColor(palette());

    if (m_engines) {
        FormSection* engine = addSection(QStringLiteral("Engine"));
        auto* segments = new QWidget(engine);
        auto* segmentLayout = new QHBoxLayout(segments);
        segmentLayout->setContentsMargins(0, 0, 0, 0);
        segmentLayout->setSpacing(0);
        m_engineGroup = new QButtonGroup(this);
        for (TranscriptionEngineType type : allTranscriptionEngineTypes) {
            auto* button = new QPushButton(displayName(type), segments);
            button->setCheckable(true);
            button->setMinimumWidth(110);
            // Each button's group id is the engine type's integer value, which is how idClicked
            // and refresh map between buttons and types.
            m_engineGroup->addButton(button, static_cast<int>(type));
            segmentLayout->addWidget(button);
        }
        engine->addRow(labelledRow(QStringLiteral("Engine"), segments));
        m_engineCaption = textLabel(QString(), captionFont(), secondary, engine);
        engine->addRow(m_engineCaption);

        m_modelSection = addSection(QStringLiteral("Model"));
        m_modelSection->addRow(featureRow(QStringLiteral("lock.shield"), QStringLiteral("Audio never leaves your device")));
        m_modelSection->addRow(featureRow(QStringLiteral("wifi.slash"), QStringLiteral("Works completely offline")));
        m_modelSection->addRow(featureRow(QStringLiteral("bolt"), QStringLiteral("Optimized for your processor")));
        auto* statusRow = new QHBoxLayout;
        statusRow->setSpacing(8);
        m_progress = new QProgressBar(m_modelSection);
        m_progress->setFixedWidth(120);
        m_progress->setTextVisible(false);
        m_modelStatus = new StatusLine(m_modelSection);
        m_download = new QPushButton(QStringLiteral("Download"), m_modelSection);
        m_retry = new QPushButton(QStringLiteral("Retry"), m_modelSection);
        statusRow->addWidget(m_progress);
        statusRow->addWidget(m_modelStatus, 1);
        statusRow->addWidget(m_download);
        statusRow->addWidget(m_retry);
        m_modelSection->addRow(statusRow);

        // Placed inside the Model section, so it is hidden along with it whenever the cloud engine
        // is chosen.
        m_modelList = new ModelListView(*m_engines, m_modelSection);
        m_modelSection->addRow(m_modelList);

        m_cloudSection = addSection(QStringLiteral("Cloud"));
        m_cloudSection->addRow(featureRow(QStringLiteral("globe"), QStringLiteral("Powered by OpenAI")));
        m_cloudSection->addRow(featureRow(QStringLiteral("wifi"), QStringLiteral("Requires internet connection")));

        // A click only asks the manager to switch; the check state follows through
        // engineTypeChanged and refresh.
        connect(m_engineGroup, &QButtonGroup::idClicked, this,
                [this](int id) { m_engines->setEngineType(static_cast<TranscriptionEngineType>(id)); });
        connect(m_download, &QPushButton::clicked, this, &TranscriptionSettingsView::download);
        connect(m_retry, &QPushButton::clicked, this, &TranscriptionSettingsView::retry);
        connect(m_engines, &TranscriptionEngineManager::engineTypeChanged, this, &TranscriptionSettingsView::refresh);
        connect(m_engines, &TranscriptionEngineManager::onDeviceModelStateChanged, this,
                &TranscriptionSettingsView::refresh);
        connect(m_engines, &TranscriptionEngineManager::downloadProgressChanged, this,
                &TranscriptionSettingsView::refreshProgress);
    }

    FormSection* spoken = addSection(QStringLiteral("Spoken Language"));
    m_language = new QComboBox(spoken);
    m_language->setMaxVisibleItems(16);
    // Each item carries the language code as data; Auto-Detect's code is empty.
    for (const TranscriptionLanguage& language : transcriptionLanguages())
        m_language->addItem(QString::fromUtf8(language.name), QString::fromUtf8(language.code));
    spoken->addRow(labelledRow(QStringLiteral("Language"), m_language));
    spoken->addRow(textLabel(QStringLiteral("Set the language you speak for more accurate transcription. Auto-Detect "
                                            "works well for most languages but setting it explicitly can improve "
                                            "accuracy."),
                             captionFont(), secondary, spoken));
    // Adds its sections after the spoken language section and before finish() completes the form.
    m_words = new SpeechWordsSettings(*this, m_model.preferences());
    finish();

    // activated fires only for user choices, so refresh setting the index programmatically does
    // not write the language back.
    connect(m_language, &QComboBox::activated, this,
            [this](int index) { m_model.setTranscriptionLanguage(m_language->itemData(index).toString()); });
    connect(&m_model, &SettingsViewModel::transcriptionLanguageChanged, this, &TranscriptionSettingsView::refresh);
    // Brings every control in line with the current model and manager state before first display.
    refresh();
}

QPushButton* TranscriptionSettingsView::engineButton(int index) const
{
    // index is the engine type's integer id; without a manager there are no engine buttons and
    // null is returned.
    return m_engineGroup ? qobject_cast<QPushButton*>(m_engineGroup->button(index)) : nullptr;
}

void TranscriptionSettingsView::refresh()
{
    // An unknown stored code selects nothing rather than pretending to be Auto-Detect.
    m_language->setCurrentIndex(m_language->findData(m_model.transcriptionLanguage()));
    // The auto-detect language list is shown only while the stored language code is empty.
    m_words->setAutoDetect(m_model.transcriptionLanguage().isEmpty());
    if (!m_engines)
        return;

    const TranscriptionEngineType type = m_engines->engineType();
    // The group is exclusive, so checking the current type's button unchecks the other.
    m_engineGroup->button(static_cast<int>(type))->setChecked(true);
    const bool onDevice = type == TranscriptionEngineType::onDevice;
    m_engineCaption->setText(onDevice ? QStringLiteral("Fast, private, works offline. No API key needed.")
                                      : QStringLiteral("Powered by OpenAI. Requires internet connection."));
    m_modelSection->setVisible(onDevice);
    m_cloudSection->setVisible(!onDevice);

    const OnDeviceModelState state = m_engines->onDeviceModelState();
    using Kind = OnDeviceModelState::Kind;
    // Exactly one of progress, Download and Retry shows for downloading, idle and error; a ready
    // model shows none of them.
    m_progress->setVisible(state.kind == Kind::downloading);
    m_download->setVisible(state.kind == Kind::idle);
    m_retry->setVisible(state.kind == Kind::error);
    const QColor secondary = secondaryTextColor(palette());
    switch (state.kind) {
    case Kind::ready: m_modelStatus->setStatus(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Model ready"), green); break;
    // Delegates so the download text and bar come from one place.
    case Kind::downloading: refreshProgress(); break;
    case Kind::idle:
        m_modelStatus->setStatus(QStringLiteral("circle.dashed"), QStringLiteral("Model not loaded"), secondary);
        break;
    case Kind::error:
        m_modelStatus->setStatus(QStringLiteral("exclamationmark.triangle.fill"), state.message, red);
        break;
    }
}

void TranscriptionSettingsView::refreshProgress()
{
    // Progress signals may arrive in any state; outside a download they are ignored so the status
    // set by refresh stays.
    if (!m_engines || m_engines->onDeviceModelState().kind != OnDeviceModelState::Kind::downloading)
        return;
    const ModelDownloadProgress progress = m_engines->downloadProgress();
    QString text = QStringLiteral("Downloading and preparing model…");
    if (progress.total > 0) {
        // A range of 0 to 1000 shows tenths of a percent, e.g. a fraction of 0.4567 sets the bar
        // to 456.
        m_progress->setRange(0, 1000);
        m_progress->setValue(static_cast<int>(progress.fraction * 1000));
        text += QStringLiteral(" %1 of %2").arg(megabytes(progress.bytes), megabytes(progress.total));
    } else {
        // A 0 to 0 range makes QProgressBar show a busy indicator.
        m_progress->setRange(0, 0); // busy until the size is known
    }
    m_modelStatus->setStatus(QStringLiteral("arrow.down.circle.fill"), text, secondaryTextColor(palette()));
}

// The preparation runs on as a task of the manager's; its outcome arrives as the model state.
void TranscriptionSettingsView::download() { m_engines->prepareOnDeviceModel(); }

// Connected only when a manager exists, so m_engines is set here.
void TranscriptionSettingsView::retry()
{
    // Unloads the engine and resets the state to idle before preparing again, so the error is
    // replaced by a fresh attempt from a clean engine.
    m_engines->onDeviceEngine().unload();
    m_engines->setOnDeviceModelState(OnDeviceModelState::idle());
    m_engines->prepareOnDeviceModel();
}

} // namespace tolvane
