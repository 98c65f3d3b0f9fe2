#include "settings/DictationKeyCheck.h"

#include "dictation/KeyboardService.h"
#include "platform/ModifierEvents.h"

namespace tolvane {

using namespace settingsui;

DictationKeyCheck::DictationKeyCheck(KeyboardService& keyboard, QWidget* parent)
    : StatusLine(parent), m_keyboard(keyboard)
{
    connect(&m_keyboard, &KeyboardService::modifierFlagsChanged, this, &DictationKeyCheck::flagsChanged);
}

void DictationKeyCheck::restart(const QString& keyName)
{
    m_keyName = keyName;
    m_state = m_keyboard.isMonitoring() ? State::waiting : State::notRunning;
    showState();
}

void DictationKeyCheck::flagsChanged(quint64 flags)
{
    if (m_state == State::waiting && (flags & ModifierFlag::fn)) {
        if (isVisible())
            m_keyboard.takeCurrentKeyPress(); // pressed for the check, not to dictate
        m_state = State::seen;
        showState();
    }
}

void DictationKeyCheck::showState()
{
    switch (m_state) {
    case State::waiting:
        setStatus(QStringLiteral("keyboard"), QStringLiteral("Press %1 now to check that Tolvane sees it.").arg(m_keyName),
                  secondaryTextColor(palette()));
        break;
    case State::seen:
        setStatus(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Tolvane sees %1.").arg(m_keyName), green);
        break;
    case State::notRunning:
        setStatus(QStringLiteral("exclamationmark.triangle.fill"),
                  m_keyboard.isTrusted() ? QStringLiteral("The key monitor is not running, so %1 cannot be checked.")
                                               .arg(m_keyName)
                                         : m_keyboard.permissionInstructions(),
                  orange);
        break;
    }
}

} // namespace tolvane
