#pragma once

#include <QColor>
#include <QPalette>

namespace tolvane {

// The named colours of the design, chosen to stay readable on the palette's window colour:
// darker tones on light palettes, lighter ones on dark palettes.
struct SystemColors {
    static bool isDark(const QPalette& palette);
    static QColor red(const QPalette& palette);
    static QColor green(const QPalette& palette);
    static QColor blue(const QPalette& palette);
    // Secondary text: the text colour blended halfway towards the base.
    static QColor secondary(const QPalette& palette);
    // `color` at the given opacity.
    static QColor withAlpha(QColor color, qreal alpha);
    // CSS form for style sheets: rgba(r, g, b, a).
    static QString css(const QColor& color);
};

} // namespace tolvane
