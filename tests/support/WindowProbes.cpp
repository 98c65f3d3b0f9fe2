#include "support/WindowProbes.h"

#include "platform/XTestKeyboard.h"
#include "support/TestSupport.h"

#include <QDir>
#include <vector>

#include <cmath>

namespace tolvane::test {

QPalette lightPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xec, 0xec, 0xec));
    p.setColor(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf5));
    p.setColor(QPalette::Text, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Button, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Highlight, QColor(0x0a, 0x64, 0xd2));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    return p;
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2c));
    p.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
    p.setColor(QPalette::Base, QColor(0x1c, 0x1c, 0x1e));
    p.setColor(QPalette::AlternateBase, QColor(0x24, 0x24, 0x26));
    p.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf2));
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    p.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf2));
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x7c, 0xf6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    return p;
}

QImage screenshot(QWidget& window, const QString& directory, const QString& name)
{
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QDir().mkpath(directory);
    image.save(directory + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

double luminance(const QColor& color)
{
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor centreOf(const QImage& image, const QWidget& window, const QWidget& child)
{
    const QPoint centre = child.mapTo(&window, child.rect().center());
    return image.pixelColor(centre * image.devicePixelRatio());
}

QColor mostDistinct(const QImage& image, const QRect& area, const QColor& background)
{
    QColor best = background;
    double bestContrast = 1.0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const double ratio = contrast(c, background);
            if (ratio > bestContrast) {
                bestContrast = ratio;
                best = c;
            }
        }
    }
    return best;
}

bool pressChord(std::initializer_list<const char*> keysymNames)
{
    XTestKeyboard keyboard;
    if (!keyboard.connected())
        return false;
    bool ok = true;
    for (const char* name : keysymNames)
        ok = keyboard.press(name) && ok;
    for (auto it = std::rbegin(keysymNames); it != std::rend(keysymNames); ++it)
        ok = keyboard.release(*it) && ok;
    processEventsFor(std::chrono::milliseconds(150));
    return ok;
}

} // namespace tolvane::test
