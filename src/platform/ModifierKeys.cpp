#include "platform/ModifierKeys.h"

#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "platform/ModifierEvents.h"

#include <array>

namespace tolvane {
namespace {

struct DictationKeyChoice {
    ModifierKey key;
    const char* name;
};

constexpr std::array dictationKeyTable{
    DictationKeyChoice{ModifierKey::RightControl, "Right Ctrl"},
    DictationKeyChoice{ModifierKey::RightAlt, "Right Alt"},
    DictationKeyChoice{ModifierKey::RightSuper, "Right Super"},
    DictationKeyChoice{ModifierKey::Menu, "Menu"},
    DictationKeyChoice{ModifierKey::Fn, "Fn"},
};

QString keyName(ModifierKey key)
{
    switch (key) {
    case ModifierKey::LeftControl: return QStringLiteral("Left Ctrl");
    case ModifierKey::RightControl: return QStringLiteral("Right Ctrl");
    case ModifierKey::LeftAlt: return QStringLiteral("Left Alt");
    case ModifierKey::RightAlt: return QStringLiteral("Right Alt");
    case ModifierKey::LeftSuper: return QStringLiteral("Left Super");
    case ModifierKey::RightSuper: return QStringLiteral("Right Super");
    case ModifierKey::LeftShift: return QStringLiteral("Left Shift");
    case ModifierKey::RightShift: return QStringLiteral("Right Shift");
    case ModifierKey::Menu: return QStringLiteral("Menu");
    case ModifierKey::Fn: return QStringLiteral("Fn");
    }
    return {};
}

} // namespace

QStringList dictationKeyChoices()
{
    QStringList names;
    for (const auto& choice : dictationKeyTable)
        names << QString::fromLatin1(choice.name);
    return names;
}

std::optional<ModifierKey> dictationKeyNamed(const QString& name)
{
    for (const auto& choice : dictationKeyTable) {
        if (name == QLatin1String(choice.name))
            return choice.key;
    }
    return std::nullopt;
}

QString dictationKeyName(ModifierKey key) { return keyName(key); }

ModifierKey dictationKeyFromPreferences(const PreferencesStore& preferences)
{
    const QString& preference = DictationKeySetting::preferenceKey;
    if (!preferences.contains(preference))
        return DictationKeySetting::defaultKey;
    const auto stored = preferences.stringValue(preference);
    if (stored) {
        if (const auto key = dictationKeyNamed(*stored))
            return *key;
    }
    const QString shown = stored ? QStringLiteral("\"") + *stored + QStringLiteral("\"") : QStringLiteral("a non-text value");
    Logger::shared().keyboardLogger.notice(QStringLiteral("⚠️ Unknown dictation key ") + shown
                                           + QStringLiteral(", using ")
                                           + dictationKeyName(DictationKeySetting::defaultKey));
    return DictationKeySetting::defaultKey;
}

QString holdToRecordText(ModifierKey dictationKey)
{
    return QStringLiteral("Hold ") + dictationKeyName(dictationKey) + QStringLiteral(" to record");
}

quint64 modifierFlagFor(ModifierKey key, ModifierKey dictationKey)
{
    if (key == dictationKey)
        return ModifierFlag::fn;
    switch (key) {
    case ModifierKey::LeftControl:
    case ModifierKey::RightControl: return ModifierFlag::control;
    case ModifierKey::LeftAlt:
    case ModifierKey::RightAlt: return ModifierFlag::option;
    case ModifierKey::LeftSuper:
    case ModifierKey::RightSuper: return ModifierFlag::command;
    case ModifierKey::LeftShift:
    case ModifierKey::RightShift: return ModifierFlag::shift;
    case ModifierKey::Menu:
    case ModifierKey::Fn: return 0;
    }
    return 0;
}

template <typename Change>
bool ModifierKeyState::changing(Change&& change)
{
    const quint64 before = flags();
    change();
    return flags() != before;
}

bool ModifierKeyState::setKey(int input, ModifierKey key, bool down)
{
    return changing([&] {
        if (down)
            m_down.emplace(input, key);
        else
            m_down.erase({input, key});
    });
}

bool ModifierKeyState::releaseAll(int input) { return replaceInput(input, {}); }

bool ModifierKeyState::replaceInput(int input, const std::set<ModifierKey>& keysDown)
{
    return changing([&] {
        std::erase_if(m_down, [input](const auto& entry) { return entry.first == input; });
        for (const ModifierKey key : keysDown)
            m_down.emplace(input, key);
    });
}

quint64 ModifierKeyState::flags() const
{
    quint64 result = 0;
    for (const auto& [input, key] : m_down)
        result |= modifierFlagFor(key, m_dictationKey);
    return result;
}

} // namespace tolvane
