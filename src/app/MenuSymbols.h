#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace tolvane {

// The symbols of the tray menu and the indicator. Each is the desktop theme's icon when the
// theme has one, and otherwise a simple drawing in the symbol's colour.
enum class AppSymbol { history, globe, textCase, microphone, permissionShield, settings, power, checkmark, warningTriangle };

QString freedesktopIconName(AppSymbol symbol);
// The drawn stand-in at `pixels` x `pixels`.
QImage drawAppSymbol(AppSymbol symbol, const QColor& color, int pixels);
QIcon appSymbolIcon(AppSymbol symbol, const QColor& color);

} // namespace tolvane
