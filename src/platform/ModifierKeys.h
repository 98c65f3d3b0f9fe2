#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <utility>

namespace tolvane {

class PreferencesStore;

// The physical modifier keys the monitor tells apart, whatever the backend.
enum class ModifierKey {
    LeftControl,
    RightControl,
    LeftAlt,
    RightAlt,
    LeftSuper,
    RightSuper,
    LeftShift,
    RightShift,
    Menu,
    Fn,
};

// The dictation key is a preference; it plays the Fn role in the flag set.
namespace DictationKeySetting {
inline const QString preferenceKey = QStringLiteral("dictationKey");
inline constexpr ModifierKey defaultKey = ModifierKey::RightControl;
} // namespace DictationKeySetting

// The keys that may be chosen as the dictation key, by their stored (and shown) names.
QStringList dictationKeyChoices();
std::optional<ModifierKey> dictationKeyNamed(const QString& name);
// The name users see on their keyboard, e.g. "Right Ctrl".
QString dictationKeyName(ModifierKey key);
// The chosen dictation key; a value that names no known key falls back to Right Ctrl with a warning.
ModifierKey dictationKeyFromPreferences(const PreferencesStore& preferences);
// "Hold Right Ctrl to record".
QString holdToRecordText(ModifierKey dictationKey);

// The flag a key contributes: the dictation key gives Fn, every other Ctrl gives Control,
// Alt gives Option, Super gives Command, Shift gives Shift; anything else gives nothing.
quint64 modifierFlagFor(ModifierKey key, ModifierKey dictationKey);

// Which modifier keys are down, per input (one keyboard device, or the X server), and the
// flag set they make together. Releases of keys never seen pressed are ignored.
class ModifierKeyState {
public:
    explicit ModifierKeyState(ModifierKey dictationKey) : m_dictationKey(dictationKey) {}

    // Each returns true when the flag set changed.
    bool setKey(int input, ModifierKey key, bool down);
    bool releaseAll(int input);
    bool replaceInput(int input, const std::set<ModifierKey>& keysDown);

    quint64 flags() const;
    ModifierKey dictationKey() const { return m_dictationKey; }

private:
    template <typename Change>
    bool changing(Change&& change);

    ModifierKey m_dictationKey;
    std::set<std::pair<int, ModifierKey>> m_down;
};

} // namespace tolvane
