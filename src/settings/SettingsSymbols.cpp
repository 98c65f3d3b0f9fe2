#include "settings/SettingsSymbols.h"

#include "ui/SymbolIcon.h"

namespace tolvane::settingsui {

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio, SymbolStyle style)
{
    if (style == SymbolStyle::themed)
        return SymbolIcon::icon(name, color).pixmap(QSize(size, size), devicePixelRatio);
    return SymbolIcon::pixmap(name, color, size, devicePixelRatio);
}

} // namespace tolvane::settingsui
