#include "app/StateIcon.h"

#include "ui/SymbolIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace tolvane {

namespace {

constexpr qreal side = 18;

void cutBars(QPainter& painter, qreal outerTop, qreal outerHeight, qreal middleTop, qreal middleHeight)
{
    const qreal x0 = (side - 9) / 2;
    painter.drawRoundedRect(QRectF(x0, outerTop, 2, outerHeight), 1, 1);
    painter.drawRoundedRect(QRectF(x0 + 3.5, middleTop, 2, middleHeight), 1, 1);
    painter.drawRoundedRect(QRectF(x0 + 7, outerTop, 2, outerHeight), 1, 1);
}

} // namespace

QImage drawStateBubble(RecordingState::Kind state, const QColor& color, qreal scale)
{
    const int pixels = qRound(side * scale);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(1, 1, 16, 11), 3, 3);
    QPolygonF tail;
    tail << QPointF(side / 2 - 2.5, 12) << QPointF(side / 2, 15.5) << QPointF(side / 2 + 2.5, 12);
    bubble.addPolygon(tail);
    bubble.setFillRule(Qt::WindingFill);
    painter.drawPath(bubble);

    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    switch (state) {
    case RecordingState::Kind::processing: {
        const qreal left = (side - 11) / 2;
        for (const qreal offset : {0.0, 4.5, 9.0})
            painter.drawEllipse(QRectF(left + offset, 5.5, 2, 2));
        break;
    }
    case RecordingState::Kind::recording: cutBars(painter, 3.75, 5.5, 2.5, 8); break;
    case RecordingState::Kind::idle:
    case RecordingState::Kind::error: cutBars(painter, 4.5, 4, 3.25, 6.5); break;
    }
    return image;
}

QIcon stateIcon(RecordingState::Kind state, const QColor& color)
{
    if (state == RecordingState::Kind::error)
        return SymbolIcon::icon(QStringLiteral("exclamationmark.triangle.fill"), color);
    QIcon icon;
    for (const qreal scale : {1.0, 2.0, 3.0})
        icon.addPixmap(QPixmap::fromImage(drawStateBubble(state, color, scale)));
    return icon;
}

} // namespace tolvane
