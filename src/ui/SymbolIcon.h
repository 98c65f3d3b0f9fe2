#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

namespace tolvane {

// Icons named by the symbol names of the design ("trash.fill", "mic.slash"...). The desktop's
// icon theme provides them under their freedesktop names where it has them; otherwise (and
// whenever a tinted glyph is wanted) they are drawn by code in the given colour.
class SymbolIcon {
public:
    // The theme's icon when it has one, else the drawn one.
    static QIcon icon(const QString& symbol, const QColor& color);
    // Always drawn in `color` (for places where the colour carries meaning).
    static QIcon drawn(const QString& symbol, const QColor& color);
    static QPixmap pixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

    // The freedesktop icon name standing for the symbol; empty when there is none.
    static QString themeName(const QString& symbol);
    // Whether a drawn form exists for the symbol.
    static bool canDraw(const QString& symbol);
    // Draws the symbol into `box` (a square works best) with the painter's current state.
    static void paint(QPainter& painter, const QString& symbol, const QColor& color, const QRectF& box);
};

} // namespace tolvane
