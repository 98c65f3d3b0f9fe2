#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <initializer_list>

namespace tolvane::test {

// Fusion-based light and dark palettes, so screenshots do not depend on the desktop.
QPalette lightPalette();
QPalette darkPalette();

// Renders the window as it is on screen and keeps a copy under `directory/name.png`.
QImage screenshot(QWidget& window, const QString& directory, const QString& name);

// Relative luminance 0..1.
double luminance(const QColor& color);
// WCAG contrast ratio between two colours.
double contrast(const QColor& a, const QColor& b);
// The pixel of `image` at the centre of `child` (a descendant of `window`).
QColor centreOf(const QImage& image, const QWidget& window, const QWidget& child);
// The colour in `area` of `image` that differs most from `background`.
QColor mostDistinct(const QImage& image, const QRect& area, const QColor& background);

// Presses the keys in order through the X server (XTest) and releases them in reverse, then
// lets the events arrive. Shortcuts see real key events this way; synthesized Qt events carry
// no scan code and never match a shortcut on X11.
bool pressChord(std::initializer_list<const char*> keysymNames);

} // namespace tolvane::test
