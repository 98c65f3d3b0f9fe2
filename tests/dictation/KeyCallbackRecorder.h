#pragma once

#include "dictation/KeyboardService.h"

#include <QString>
#include <QStringList>

namespace tolvane::test {

// Installs all six callbacks on a KeyboardService and writes each call down as text,
// e.g. "fnPressed(option,-)" or "shift(true)", in the order they happen.
class KeyCallbackRecorder {
public:
    explicit KeyCallbackRecorder(KeyboardService& service)
    {
        const auto held = [](bool on, const char* name) { return on ? QString::fromLatin1(name) : QStringLiteral("-"); };
        service.onFnKeyPressed = [this, held](bool option, bool shift) {
            calls << QStringLiteral("fnPressed(%1,%2)").arg(held(option, "option"), held(shift, "shift"));
        };
        service.onFnKeyReleased = [this, held](bool option) {
            calls << QStringLiteral("fnReleased(%1)").arg(held(option, "option"));
        };
        service.onCommandKeyChanged = [this](bool on) { calls << changed("command", on); };
        service.onOptionKeyChanged = [this](bool on) { calls << changed("option", on); };
        service.onShiftKeyChanged = [this](bool on) { calls << changed("shift", on); };
        service.onFnCtrlPressed = [this] { calls << QStringLiteral("fnCtrl"); };
    }

    QStringList calls;

private:
    static QString changed(const char* key, bool on)
    {
        return QString::fromLatin1(key) + (on ? QStringLiteral("(true)") : QStringLiteral("(false)"));
    }
};

} // namespace tolvane::test
