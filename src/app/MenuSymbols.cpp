#include "app/MenuSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace tolvane {

namespace {

void drawWarningTriangle(QPainter& p, const QColor& color)
{
    QPainterPath triangle;
    triangle.moveTo(8, 1.5);
    triangle.lineTo(15, 14.5);
    triangle.lineTo(1, 14.5);
    triangle.closeSubpath();
    p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPath(triangle);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(7.2, 5.5, 1.6, 5), 0.8, 0.8);
    p.drawEllipse(QRectF(7.1, 11.4, 1.8, 1.8));
}

void drawShape(QPainter& p, AppSymbol symbol, const QColor& color)
{
    const QPen line(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case AppSymbol::history:
        p.drawArc(QRectF(2, 2, 12, 12), 120 * 16, 300 * 16);
        p.drawLine(QPointF(8, 5), QPointF(8, 8));
        p.drawLine(QPointF(8, 8), QPointF(10.5, 9.5));
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(1, 3.5), QPointF(5, 3.5), QPointF(3, 6.5)}));
        break;
    case AppSymbol::globe:
        p.drawEllipse(QRectF(2, 2, 12, 12));
        p.drawEllipse(QRectF(5.5, 2, 5, 12));
        p.drawLine(QPointF(2, 8), QPointF(14, 8));
        break;
    case AppSymbol::textCase: {
        QFont font = p.font();
        font.setPixelSize(11);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("Aa"));
        break;
    }
    case AppSymbol::microphone:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(3.5, 5, 9, 7.5), 180 * 16, 180 * 16);
        p.drawLine(QPointF(8, 12.5), QPointF(8, 14.5));
        break;
    case AppSymbol::permissionShield: {
        QPainterPath shield;
        shield.moveTo(8, 1.5);
        shield.lineTo(14, 3.5);
        shield.cubicTo(14, 9, 12, 12.5, 8, 14.5);
        shield.cubicTo(4, 12.5, 2, 9, 2, 3.5);
        shield.closeSubpath();
        p.setBrush(color);
        p.drawPath(shield);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRect(QRectF(7.25, 4.5, 1.5, 5));
        p.drawEllipse(QRectF(7.2, 10.5, 1.6, 1.6));
        break;
    }
    case AppSymbol::settings:
        p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::FlatCap));
        for (int i = 0; i < 8; ++i) {
            const qreal angle = qDegreesToRadians(45.0 * i);
            p.drawLine(QPointF(8 + 4.5 * qCos(angle), 8 + 4.5 * qSin(angle)),
                       QPointF(8 + 6.5 * qCos(angle), 8 + 6.5 * qSin(angle)));
        }
        p.setPen(QPen(color, 2.2));
        p.drawEllipse(QRectF(4.2, 4.2, 7.6, 7.6));
        break;
    case AppSymbol::power:
        p.drawArc(QRectF(2.5, 3, 11, 11), 125 * 16, -250 * 16);
        p.drawLine(QPointF(8, 1.5), QPointF(8, 7.5));
        break;
    case AppSymbol::checkmark:
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
        break;
    case AppSymbol::warningTriangle: drawWarningTriangle(p, color); break;
    }
}

} // namespace

QString freedesktopIconName(AppSymbol symbol)
{
    switch (symbol) {
    case AppSymbol::history: return QStringLiteral("document-open-recent");
    case AppSymbol::globe: return QStringLiteral("applications-internet");
    case AppSymbol::textCase: return QStringLiteral("format-text-bold");
    case AppSymbol::microphone: return QStringLiteral("audio-input-microphone");
    case AppSymbol::permissionShield: return QStringLiteral("security-medium");
    case AppSymbol::settings: return QStringLiteral("preferences-system");
    case AppSymbol::power: return QStringLiteral("system-shutdown");
    case AppSymbol::checkmark: return QStringLiteral("object-select");
    case AppSymbol::warningTriangle: return QStringLiteral("dialog-warning");
    }
    return {};
}

QImage drawAppSymbol(AppSymbol symbol, const QColor& color, int pixels)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixels / 16.0, pixels / 16.0);
    drawShape(painter, symbol, color);
    return image;
}

QIcon appSymbolIcon(AppSymbol symbol, const QColor& color)
{
    QIcon drawn;
    for (const int pixels : {16, 22, 32, 48})
        drawn.addPixmap(QPixmap::fromImage(drawAppSymbol(symbol, color, pixels)));
    return QIcon::fromTheme(freedesktopIconName(symbol), drawn);
}

} // namespace tolvane
