#pragma once

#include "platform/PasteKeyboard.h"

#include <QString>

#include <optional>

namespace tolvane {

// Terminal emulators read Ctrl+V as a control character and paste with Ctrl+Shift+V.
bool isTerminalWindowClass(const QString& windowClass);
PasteChord pasteChordForWindowClass(const std::optional<QString>& windowClass);

} // namespace tolvane
