#include "ui/SystemColors.h"

#include <QString>

namespace tolvane {

bool SystemColors::isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor SystemColors::red(const QPalette& palette)
{
    return isDark(palette) ? QColor(0xff, 0x6b, 0x63) : QColor(0xc4, 0x1e, 0x1e);
}

QColor SystemColors::green(const QPalette& palette)
{
    return isDark(palette) ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1e, 0x8e, 0x3e);
}

QColor SystemColors::blue(const QPalette& palette)
{
    return isDark(palette) ? QColor(0x64, 0xa8, 0xff) : QColor(0x0a, 0x5c, 0xc8);
}

QColor SystemColors::secondary(const QPalette& palette)
{
    const QColor text = palette.color(QPalette::Text);
    const QColor base = palette.color(QPalette::Base);
    return QColor::fromRgbF(text.redF() * 0.6f + base.redF() * 0.4f, text.greenF() * 0.6f + base.greenF() * 0.4f,
                            text.blueF() * 0.6f + base.blueF() * 0.4f);
}

QColor SystemColors::withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QString SystemColors::css(const QColor& color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

} // namespace tolvane
