#pragma once

#include "settings/SettingsForm.h"

namespace tolvane {

class KeyboardService;

// "Press it now": shows whether the running key monitor sees the chosen dictation key.
// Listens to the monitor's flag reports while the window shows it. The press it reports while
// shown is its own and starts no dictation; later presses dictate as usual.
class DictationKeyCheck : public settingsui::StatusLine {
    Q_OBJECT
public:
    enum class State { waiting, seen, notRunning };

    DictationKeyCheck(KeyboardService& keyboard, QWidget* parent = nullptr);

    // Starts over for `keyName` (after the key was chosen or the monitor restarted).
    void restart(const QString& keyName);
    State state() const { return m_state; }

private:
    void showState();
    void flagsChanged(quint64 flags);

    KeyboardService& m_keyboard;
    QString m_keyName;
    State m_state = State::waiting;
};

} // namespace tolvane
