#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

namespace tolvane::settingsui {

// How a symbol may be shown: from the desktop's icon theme when it has the icon (decorative
// symbols), or always drawn in the given colour (where the colour carries meaning: status,
// selection).
enum class SymbolStyle { themed, tinted };

// The settings window's symbol `name` at `size` logical pixels.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0,
                     SymbolStyle style = SymbolStyle::tinted);

} // namespace tolvane::settingsui
