#include "dictation/KeyboardService.h"

#include "core/Logger.h"
#include "dictation/TextInsertionService.h"
#include "core/PreferencesStore.h"
#include "core/SharedInstance.h"
#include "platform/DesktopSession.h"
#include "platform/ModifierKeys.h"

#include <QScopedValueRollback>

namespace tolvane {
namespace {

template <typename Callback, typename... Args>
void call(const Callback& callback, Args... args)
{
    if (callback)
        callback(args...);
}

} // namespace

KeyboardService& KeyboardService::shared()
{
    if (KeyboardService* installed = SharedInstance<KeyboardService>::installed())
        return *installed;
    static KeyboardService service(createDesktopModifierMonitorPlatform());
    return service;
}

KeyboardService::KeyboardService(std::unique_ptr<ModifierMonitorPlatform> platform, QObject* parent)
    : QObject(parent), m_platform(std::move(platform))
{
    // The monitor learns its dictation key when it starts: a new choice starts it again.
    connect(&PreferencesStore::standard(), &PreferencesStore::valueChanged, this, [this](const QString& key) {
        if ((key != DictationKeySetting::preferenceKey && key != useEvdevKeysPreference) || !isMonitoring())
            return;
        if (key == DictationKeySetting::preferenceKey)
            Logger::shared().keyboardLogger.info(QStringLiteral("⌨️ Dictation key is now ") + dictationKeyName());
        removeMonitor();
        startMonitoring();
    });
}

KeyboardService::~KeyboardService() = default;

bool KeyboardService::isTrusted() const { return m_platform && m_platform->canMonitor(); }

QString KeyboardService::monitorBackend() const
{
    return m_eventMonitor ? m_eventMonitor->routeName() : QStringLiteral("none");
}

QString KeyboardService::desktopBoundKey() const
{
    return m_eventMonitor ? m_eventMonitor->boundTrigger() : QString();
}

QString KeyboardService::permissionInstructions() const
{
    return m_platform ? m_platform->permissionInstructions() : QString();
}

void KeyboardService::startMonitoring()
{
    if (!isTrusted()) {
        Logger::shared().keyboardLogger.error(QStringLiteral("❌ Accessibility permissions not granted"));
        return;
    }
    if (m_eventMonitor)
        return;
    m_eventMonitor = m_platform->startSource();
    if (m_eventMonitor) {
        connect(m_eventMonitor.get(), &ModifierEventSource::flagsChanged, this, &KeyboardService::handleFlagsChanged);
        connect(m_eventMonitor.get(), &ModifierEventSource::boundTriggerChanged, this,
                &KeyboardService::desktopBoundKeyChanged);
    }
    Logger::shared().keyboardLogger.info(QStringLiteral("✅ Tolvane ready - Hold Fn to record"));
}

void KeyboardService::removeMonitor()
{
    if (!m_eventMonitor)
        return;
    m_eventMonitor->disconnect(this);
    // A callback may remove the monitor while its source is still delivering that event.
    if (m_delivering)
        m_eventMonitor.release()->deleteLater();
    else
        m_eventMonitor.reset();
}

QString KeyboardService::dictationKeyName() const
{
    return tolvane::dictationKeyName(dictationKeyFromPreferences(PreferencesStore::standard()));
}

QString KeyboardService::holdToRecordText() const
{
    return tolvane::holdToRecordText(dictationKeyFromPreferences(PreferencesStore::standard()));
}

bool KeyboardService::requestAccessibilityPermission()
{
    if (isTrusted())
        return true;
    Logger::shared().keyboardLogger.notice(QStringLiteral("⚠️ Key monitoring is not available: ") + permissionInstructions());
    return false;
}

void KeyboardService::takeCurrentKeyPress()
{
    if (m_delivering && !m_fnKeyPressed)
        m_keyPressTaken = true;
}

void KeyboardService::handleFlagsChanged(quint64 flags)
{
    const QScopedValueRollback delivering(m_delivering, true);
    emit modifierFlagsChanged(flags);
    const bool fn = flags & ModifierFlag::fn;
    const bool control = flags & ModifierFlag::control;
    const bool option = flags & ModifierFlag::option;
    const bool shift = flags & ModifierFlag::shift;
    const bool command = flags & ModifierFlag::command;

    if (!fn)
        m_keyPressTaken = false;
    if (fn && !m_keyPressTaken) {
        if (control) {
            // Fn+Control is reported once and touches no other state.
            if (m_fnKeyPressed && m_controlKeyPressed)
                return;
            m_fnKeyPressed = true;
            m_controlKeyPressed = true;
            call(onFnCtrlPressed);
            return;
        }
        if (!m_fnKeyPressed) {
            m_fnKeyPressed = true;
            call(onFnKeyPressed, option, shift);
        }
    } else if (!fn && m_fnKeyPressed) {
        m_fnKeyPressed = false;
        call(onFnKeyReleased, option);
    }

    m_controlKeyPressed = control;
    if (shift != m_shiftKeyPressed) {
        m_shiftKeyPressed = shift;
        call(onShiftKeyChanged, shift);
    }
    if (command != m_commandKeyPressed) {
        m_commandKeyPressed = command;
        call(onCommandKeyChanged, command);
    }
    if (option != m_optionKeyPressed) {
        m_optionKeyPressed = option;
        call(onOptionKeyChanged, option);
    }
}

QCoro::Task<void> KeyboardService::insertText(QString text)
{
    if (!m_insertion)
        m_insertion = TextInsertionService::createForDesktop();
    co_await m_insertion->insertText(std::move(text));
}

void KeyboardService::setTextInsertion(std::unique_ptr<TextInsertionService> insertion)
{
    m_insertion = std::move(insertion);
}

} // namespace tolvane
