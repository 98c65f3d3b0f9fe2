#include "settings/GeneralSettingsView.h"

#include "dictation/KeyboardService.h"
#include "core/PreferencesStore.h"
#include "platform/DesktopSession.h"
#include "platform/GnomeToggleShortcut.h"
#include "platform/ModifierKeys.h"
#include "settings/DictationKeyCheck.h"
#include "settings/SettingsViewModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

namespace tolvane {

using namespace settingsui;

GeneralSettingsView::GeneralSettingsView(SettingsViewModel& model, KeyboardService* keyboard, QWidget* parent)
    : SettingsForm(parent), m_model(model), m_keyboard(keyboard)
{
    const QColor secondary = secondaryTextColor(palette());

    FormSection* output = addSection(QStringLiteral("Output"));
    m_textCase = new QComboBox(output);
    for (TextCaseFormat format : allTextCaseFormats)
        m_textCase->addItem(rawValue(format), static_cast<int>(format));
    output->addRow(labelledRow(QStringLiteral("Text Case"), m_textCase));
    m_textCaseDescription = textLabel(QString(), captionFont(), secondary, output);
    output->addRow(m_textCaseDescription);

    FormSection* key = addSection(QStringLiteral("Dictation Key"));
    m_dictationKey = new QComboBox(key);
    m_dictationKey->addItems(dictationKeyChoices());
    key->addRow(labelledRow(QStringLiteral("Hold to Dictate"), m_dictationKey));
    if (m_keyboard) {
        m_keyCheck = new DictationKeyCheck(*m_keyboard, key);
        key->addRow(m_keyCheck);
    }
    if (isWaylandSession())
        addWaylandKeyRows(key);

    FormSection* preferences = addSection(QStringLiteral("Preferences"));
    m_sound = new QCheckBox(QStringLiteral("Sound Effects"), preferences);
    m_launchAtLogin = new QCheckBox(QStringLiteral("Launch at Login"), preferences);
    preferences->addRow(m_sound);
    preferences->addRow(m_launchAtLogin);
    finish();

    connect(m_textCase, &QComboBox::activated, this, [this](int index) {
        m_model.setTextCaseFormat(static_cast<TextCaseFormat>(m_textCase->itemData(index).toInt()));
    });
    connect(m_dictationKey, &QComboBox::activated, this,
            [this](int index) { dictationKeyChosen(m_dictationKey->itemText(index)); });
    connect(m_sound, &QCheckBox::clicked, &m_model, &SettingsViewModel::setSoundEnabled);
    connect(m_launchAtLogin, &QCheckBox::clicked, &m_model, &SettingsViewModel::setLaunchAtLogin);
    for (auto signal : {&SettingsViewModel::textCaseFormatChanged, &SettingsViewModel::soundEnabledChanged,
                        &SettingsViewModel::launchAtLoginChanged, &SettingsViewModel::dictationKeyChanged})
        connect(&m_model, signal, this, &GeneralSettingsView::refresh);
    refresh();
    if (m_keyCheck)
        m_keyCheck->restart(m_model.dictationKey());
}

void GeneralSettingsView::addWaylandKeyRows(FormSection* section)
{
    const QColor secondary = secondaryTextColor(palette());
    // Where the desktop binds the key (the GlobalShortcuts portal), the user sees which one it chose.
    m_desktopKey = textLabel(QString(), captionFont(), secondary, section);
    section->addRow(m_desktopKey);
    if (m_keyboard) {
        showDesktopBoundKey(m_keyboard->desktopBoundKey());
        connect(m_keyboard, &KeyboardService::desktopBoundKeyChanged, this, &GeneralSettingsView::showDesktopBoundKey);
    } else {
        m_desktopKey->hide();
    }

    // GNOME before 48 binds no key for us: a custom shortcut can toggle a hands-free dictation.
    const bool gnome = qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
    const bool portalKeys = m_keyboard && m_keyboard->monitorBackend() == routeName(KeyRoute::globalShortcutsPortal);
    if (gnome && !portalKeys) {
        m_gnomeShortcut = new QPushButton(QStringLiteral("Add GNOME Shortcut"), section);
        m_gnomeShortcutState = textLabel(QString(), captionFont(), secondary, section);
        m_gnomeShortcutState->setWordWrap(true);
        section->addRow(labelledRow(QStringLiteral("Start/Stop Shortcut"), m_gnomeShortcut));
        section->addRow(m_gnomeShortcutState);
        connect(m_gnomeShortcut, &QPushButton::clicked, this, [this] { toggleGnomeShortcut(); });
        showGnomeShortcut();
    }

    m_evdevKeys = new QCheckBox(QStringLiteral("Read the keyboard directly (evdev)"), section);
    section->addRow(m_evdevKeys);
    QLabel* evdevNote = textLabel(
        QStringLiteral("True hold-to-talk on any desktop. Needs the \"input\" group (sudo usermod -aG input $USER, then "
                       "log in again), which lets your programs read every key you type."),
        captionFont(), secondary, section);
    evdevNote->setWordWrap(true);
    section->addRow(evdevNote);
    PreferencesStore& preferences = m_model.preferences();
    m_evdevKeys->setChecked(preferences.boolValue(useEvdevKeysPreference).value_or(false));
    connect(m_evdevKeys, &QCheckBox::clicked, this,
            [&preferences](bool on) { preferences.setBool(useEvdevKeysPreference, on); });
}

void GeneralSettingsView::showDesktopBoundKey(const QString& key)
{
    m_desktopKey->setText(QStringLiteral("Your desktop bound the dictation key to: ") + key
                          + QStringLiteral(". Change it in your desktop's keyboard shortcut settings."));
    m_desktopKey->setVisible(!key.isEmpty());
}

QCoro::Task<void> GeneralSettingsView::showGnomeShortcut()
{
    QPointer<GeneralSettingsView> self(this);
    const std::optional<QString> binding = co_await GnomeToggleShortcut::installedBinding();
    if (!self)
        co_return;
    m_gnomeShortcutInstalled = binding.has_value();
    m_gnomeShortcut->setEnabled(true);
    m_gnomeShortcut->setText(m_gnomeShortcutInstalled ? QStringLiteral("Remove GNOME Shortcut")
                                                      : QStringLiteral("Add GNOME Shortcut"));
    m_gnomeShortcutState->setText(
        m_gnomeShortcutInstalled
            ? QStringLiteral("%1 starts and stops a hands-free dictation. Change the key in GNOME Settings → Keyboard → "
                             "Custom Shortcuts.")
                  .arg(*binding)
            : QStringLiteral("GNOME lets no app see a held key before version 48. With your consent Tolvane adds a "
                             "keyboard shortcut (%1) that starts and stops a hands-free dictation.")
                  .arg(GnomeToggleShortcut::defaultBinding));
}

QCoro::Task<void> GeneralSettingsView::toggleGnomeShortcut()
{
    QPointer<GeneralSettingsView> self(this);
    m_gnomeShortcut->setEnabled(false);
    bool done = false;
    if (m_gnomeShortcutInstalled)
        done = co_await GnomeToggleShortcut::remove();
    else
        done = co_await GnomeToggleShortcut::install();
    if (!self)
        co_return;
    if (done) {
        showGnomeShortcut(); // not awaited: GCC 12 mishandles awaiting a task of the same object
        co_return;
    }
    m_gnomeShortcut->setEnabled(true);
    m_gnomeShortcutState->setText(QStringLiteral("GNOME's shortcuts could not be changed: install gsettings "
                                                 "(libglib2.0-bin) and GNOME's settings daemon."));
}

void GeneralSettingsView::dictationKeyChosen(const QString& name)
{
    m_model.setDictationKey(name); // the key monitor follows the preference itself
    if (m_keyCheck)
        m_keyCheck->restart(m_model.dictationKey());
}

void GeneralSettingsView::refresh()
{
    const TextCaseFormat format = m_model.textCaseFormat();
    m_textCase->setCurrentIndex(m_textCase->findData(static_cast<int>(format)));
    m_textCaseDescription->setText(formatDescription(format));
    m_dictationKey->setCurrentText(m_model.dictationKey());
    m_sound->setChecked(m_model.soundEnabled());
    m_launchAtLogin->setChecked(m_model.launchAtLogin());
}

} // namespace tolvane
