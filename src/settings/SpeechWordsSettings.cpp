/*
 * Adds the Transcription tab's word-related sections to a given SettingsForm and keeps each
 * control tied to a key in PreferencesStore: vocabulary text, a spoken-to-written replacements
 * table, the candidate languages for auto-detection and the accuracy choice. Controls are filled
 * from the stored preferences in the constructor and every user change is written back at once
 * through the store methods. The m_showing flag separates programmatic table fills from user edits
 * so only the latter trigger storeReplacements. Import and export of replacements go through a
 * file dialog into coroutines that read or write the JSON file off the GUI thread and report on
 * the status line.
 */
#include "settings/SpeechWordsSettings.h"

#include "core/Background.h"
#include "core/FileError.h"
#include "core/JsonDecoding.h"
#include "core/PreferencesStore.h"
#include "dictation/TranscriptionSettings.h"
#include "transcription/LanguageTables.h"
#include "settings/SettingsForm.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSaveFile>
#include <QTableWidget>

namespace tolvane {

using namespace settingsui;
namespace keys = speechPreferences;

namespace {

// QSaveFile writes to a temporary file and only replaces the target on commit, so a failed or
// short write leaves any existing file as it was; an uncommitted QSaveFile is discarded when it
// goes out of scope.
void writeWholeFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // A short write counts as failure just like a failed open or commit; each throws FileError
    // carrying the path and Qt's error text.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileError(path, file.errorString());
}

} // namespace

SpeechWordsSettings::SpeechWordsSettings(SettingsForm& form, PreferencesStore& preferences)
    : QObject(&form), m_preferences(preferences)
{
    const QColor secondary = secondaryTextColor(form.palette());

    FormSection* words = form.addSection(QStringLiteral("Words and Names"));
    m_vocabulary = new QPlainTextEdit(words);
    m_vocabulary->setPlaceholderText(QStringLiteral("Names, products and terms you use, for example: Siobhán, Kubernetes, Tolvane"));
    m_vocabulary->setFixedHeight(64);
    m_vocabulary->setPlainText(preferences.stringValue(keys::vocabularyKey).value_or(QString()));
    words->addRow(m_vocabulary);
    m_vocabularyCount = textLabel(QString(), captionFont(), secondary, words);
    words->addRow(m_vocabularyCount);
    words->setFooter(QStringLiteral("Transcription expects these words and spells them as written here."));
    connect(m_vocabulary, &QPlainTextEdit::textChanged, this, &SpeechWordsSettings::storeVocabulary);
    // Run once at start to fill the character count and to cut back a stored text already longer
    // than the limit.
    storeVocabulary();

    FormSection* replacements = form.addSection(QStringLiteral("Replacements"));
    m_replacements = new QTableWidget(0, 2, replacements);
    m_replacements->setHorizontalHeaderLabels({QStringLiteral("Spoken"), QStringLiteral("Written")});
    m_replacements->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_replacements->verticalHeader()->hide();
    m_replacements->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_replacements->setMinimumHeight(140);
    replacements->addRow(m_replacements);
    auto* buttons = new QHBoxLayout;
    m_add = new QPushButton(QStringLiteral("Add"), replacements);
    m_remove = new QPushButton(QStringLiteral("Remove"), replacements);
    m_import = new QPushButton(QStringLiteral("Import…"), replacements);
    m_export = new QPushButton(QStringLiteral("Export…"), replacements);
    for (QPushButton* button : {m_add, m_remove, m_import, m_export})
        buttons->addWidget(button);
    buttons->addStretch(1);
    replacements->addRow(buttons);
    m_fileStatus = new StatusLine(replacements);
    m_fileStatus->hide();
    replacements->addRow(m_fileStatus);
    replacements->setFooter(QStringLiteral("Whole words and phrases, in any case, are replaced by the written form "
                                           "exactly as typed, before translation and text case."));
    // Filled before the itemChanged connection exists, so loading the stored rules does not write
    // them back.
    showReplacements(keys::replacements(preferences));
    connect(m_replacements, &QTableWidget::itemChanged, this, [this] {
        if (!m_showing)
            storeReplacements();
    });
    connect(m_add, &QPushButton::clicked, this, [this] {
        const int row = m_replacements->rowCount();
        // The new row's empty items are inserted under m_showing so their itemChanged signals do
        // not store; a blank row would be dropped by storeReplacements anyway.
        m_showing = true;
        m_replacements->insertRow(row);
        m_replacements->setItem(row, 0, new QTableWidgetItem);
        m_replacements->setItem(row, 1, new QTableWidgetItem);
        m_showing = false;
        m_replacements->setCurrentCell(row, 0);
        // Opens the editor on the new Spoken cell so the user can type straight away.
        m_replacements->editItem(m_replacements->item(row, 0));
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        const int row = m_replacements->currentRow();
        // currentRow is -1 when nothing is selected, in which case nothing is removed or stored.
        if (row < 0)
            return;
        m_replacements->removeRow(row);
        storeReplacements();
    });
    connect(m_import, &QPushButton::clicked, this, [this] { chooseFile(true); });
    connect(m_export, &QPushButton::clicked, this, [this] { chooseFile(false); });

    m_languagesSection = form.addSection(QStringLiteral("Auto-Detect Among"));
    m_languages = new QListWidget(m_languagesSection);
    m_languages->setMinimumHeight(120);
    const QStringList chosen = keys::languageCandidates(preferences);
    for (const TranscriptionLanguage& language : transcriptionLanguages()) {
        const QString code = QString::fromUtf8(language.code);
        // The entry with an empty code is skipped, leaving only real languages as candidates.
        if (code.isEmpty())
            continue; // Auto-Detect itself
        auto* item = new QListWidgetItem(QString::fromUtf8(language.name), m_languages);
        item->setData(Qt::UserRole, code);
        // Without ItemIsSelectable, clicks toggle the check box rather than selecting rows.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(chosen.contains(code) ? Qt::Checked : Qt::Unchecked);
    }
    m_languagesSection->addRow(m_languages);
    m_languagesSection->setFooter(QStringLiteral("Tick the languages you speak: detection then picks one of them. "
                                                 "None ticked: any language."));
    // Connected after the check states are set, so the initial fill does not rewrite the stored
    // list.
    connect(m_languages, &QListWidget::itemChanged, this, &SpeechWordsSettings::storeLanguages);

    FormSection* accuracy = form.addSection(QStringLiteral("Accuracy"));
    m_accuracy = new QButtonGroup(this);
    m_faster = new QRadioButton(QStringLiteral("Faster"), accuracy);
    m_accurate = new QRadioButton(QStringLiteral("More accurate"), accuracy);
    m_accuracy->addButton(m_faster);
    m_accuracy->addButton(m_accurate);
    accuracy->addRow(m_faster);
    accuracy->addRow(m_accurate);
    // Any stored value other than the accurate one, including none at all, selects Faster.
    const bool accurate = preferences.stringValue(keys::accuracyKey) == keys::accurate;
    (accurate ? m_accurate : m_faster)->setChecked(true);
    accuracy->setFooter(QStringLiteral("On this device, “More accurate” weighs five candidate transcripts instead of "
                                       "one and takes longer."));
    // Only the accurate button is watched: in the exclusive group, choosing Faster turns it off,
    // so this one signal covers both choices.
    connect(m_accurate, &QRadioButton::toggled, this, [this](bool on) {
        m_preferences.setString(keys::accuracyKey, on ? keys::accurate : QStringLiteral("faster"));
    });
}

void SpeechWordsSettings::setAutoDetect(bool autoDetect) { m_languagesSection->setVisible(autoDetect); }

void SpeechWordsSettings::storeVocabulary()
{
    QString text = m_vocabulary->toPlainText();
    // Length is counted in QString units (UTF-16 code units), the same measure shown in the count
    // label.
    if (text.size() > keys::maximumVocabularyLength) {
        // Typing or pasting past the limit keeps what fits, with the cursor at its end.
        text.truncate(keys::maximumVocabularyLength);
        // Blocks textChanged while the text is replaced, otherwise setPlainText would re-enter
        // this slot.
        const QSignalBlocker quiet(m_vocabulary);
        m_vocabulary->setPlainText(text);
        m_vocabulary->moveCursor(QTextCursor::End);
    }
    m_vocabularyCount->setText(QStringLiteral("%1 of %2 characters").arg(text.size()).arg(keys::maximumVocabularyLength));
    // Writes only when the text differs from the stored value, so re-runs with unchanged text
    // leave the store untouched.
    if (text != m_preferences.stringValue(keys::vocabularyKey).value_or(QString()))
        m_preferences.setString(keys::vocabularyKey, text);
}

// Rebuilds the whole rule list from the table in row order: rows with a blank or whitespace-only
// Spoken cell are dropped, Spoken is trimmed and Written is kept exactly as typed; repeated Spoken
// entries are all kept. The list is stored as JSON under one key.
void SpeechWordsSettings::storeReplacements()
{
    TextReplacements rules;
    for (int row = 0; row < m_replacements->rowCount(); ++row) {
        const QTableWidgetItem* spoken = m_replacements->item(row, 0);
        const QTableWidgetItem* written = m_replacements->item(row, 1);
        if (spoken && !spoken->text().trimmed().isEmpty())
            rules.push_back({spoken->text().trimmed(), written ? written->text() : QString()});
    }
    m_preferences.setString(keys::replacementsKey, QString::fromUtf8(replacementsToJson(rules)));
}

void SpeechWordsSettings::showReplacements(const TextReplacements& rules)
{
    // Set for the whole fill so every setItem's itemChanged is ignored by the table's handler.
    m_showing = true;
    m_replacements->setRowCount(0);
    for (const TextReplacement& rule : rules) {
        const int row = m_replacements->rowCount();
        m_replacements->insertRow(row);
        m_replacements->setItem(row, 0, new QTableWidgetItem(rule.spoken));
        m_replacements->setItem(row, 1, new QTableWidgetItem(rule.written));
    }
    m_showing = false;
}

// Stores the checked codes in list order joined by commas; with none checked the stored value is
// an empty string, which the footer presents as any language.
void SpeechWordsSettings::storeLanguages()
{
    QStringList codes;
    for (int i = 0; i < m_languages->count(); ++i)
        if (m_languages->item(i)->checkState() == Qt::Checked)
            codes.push_back(m_languages->item(i)->data(Qt::UserRole).toString());
    m_preferences.setString(keys::languageCandidatesKey, codes.join(QLatin1Char(',')));
}

void SpeechWordsSettings::chooseFile(bool forImport)
{
    // Parented to the window that holds the table so the dialog opens over it; open() shows it
    // window-modal and returns at once, the result arriving through finished.
    auto* dialog = new QFileDialog(m_replacements->window(), forImport ? QStringLiteral("Import Replacements")
                                                                         : QStringLiteral("Export Replacements"),
                                   QDir::homePath());
    dialog->setAcceptMode(forImport ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog->setFileMode(forImport ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("Replacements (*.json)"));
    // Appends .json when the user types a name without a suffix.
    dialog->setDefaultSuffix(QStringLiteral("json"));
    if (!forImport)
        dialog->selectFile(QStringLiteral("replacements.json"));
    connect(dialog, &QFileDialog::finished, this, [this, dialog, forImport](int result) {
        // The selection is read before deleteLater so the dialog is still intact while used.
        const QStringList files = dialog->selectedFiles();
        dialog->deleteLater();
        if (result != QDialog::Accepted || files.isEmpty())
            return;
        if (forImport)
            importFrom(files.first());
        else
            exportTo(files.first());
    });
    dialog->open();
}

QCoro::Task<void> SpeechWordsSettings::importFrom(QString path)
{
    // The coroutine resumes after the background read; the guard detects that this object was
    // destroyed meanwhile and stops before touching its widgets.
    QPointer<SpeechWordsSettings> self(this);
    QFuture<TextReplacements> reading = runInBackground([path] { return replacementsFromJson(readWholeFile(path)); });
    QString problem;
    TextReplacements rules;
    try {
        // Exceptions thrown in the background work surface here on co_await.
        rules = co_await reading;
    } catch (const DecodingError&) {
        problem = QStringLiteral("“%1” is not a replacements file.").arg(QFileInfo(path).fileName());
    } catch (const Error& error) {
        problem = error.localizedDescription();
    }
    if (!self)
        co_return;
    if (!problem.isEmpty()) {
        m_fileStatus->setStatus(QStringLiteral("exclamationmark.triangle.fill"), problem, red);
    } else {
        // showReplacements suppresses the table's store, so the imported rules are stored
        // explicitly; storing also applies the usual trimming and blank-row dropping.
        showReplacements(rules);
        storeReplacements();
        // Picks the singular for exactly one rule, e.g. 3 rules give "Imported 3 replacements.".
        m_fileStatus->setStatus(QStringLiteral("checkmark.circle.fill"),
                                rules.size() == 1 ? QStringLiteral("Imported 1 replacement.")
                                                  : QStringLiteral("Imported %1 replacements.").arg(rules.size()),
                                green);
    }
    m_fileStatus->show();
}

QCoro::Task<void> SpeechWordsSettings::exportTo(QString path)
{
    QPointer<SpeechWordsSettings> self(this);
    // Exports the stored rules rather than the table; they agree because every table edit is
    // stored at once. The JSON is built here on the GUI thread and only the write runs in the
    // background.
    const QByteArray json = replacementsToJson(keys::replacements(m_preferences));
    QFuture<void> writing = runInBackground([path, json] { writeWholeFile(path, json); });
    QString problem;
    try {
        co_await writing;
    } catch (const Error& error) {
        problem = error.localizedDescription();
    }
    // Same guard as importFrom: nothing is shown if this object was destroyed during the write.
    if (!self)
        co_return;
    if (problem.isEmpty())
        m_fileStatus->setStatus(QStringLiteral("checkmark.circle.fill"),
                                QStringLiteral("Exported to “%1”.").arg(QFileInfo(path).fileName()), green);
    else
        m_fileStatus->setStatus(QStringLiteral("exclamationmark.triangle.fill"), problem, red);
    m_fileStatus->show();
}

} // namespace tolvane
