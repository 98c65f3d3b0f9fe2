#include "translation/TranslationNotificationView.h"

#include "ui/SymbolIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tolvane {

TranslationNotificationView::TranslationNotificationView(QString message, QWidget* parent)
    : QWidget(parent), m_message(std::move(message))
{
    setFixedSize(320, 60);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(m_message);
}

QString TranslationNotificationView::pasteHint() { return tr("Press Ctrl+V to paste"); }

void TranslationNotificationView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(card, 12, 12);

    // Without the desktop's blur, the material is a dark translucent fill under the gradient.
    painter.fillPath(shape, QColor(40, 40, 44, 200));
    QLinearGradient shade(card.topLeft(), card.bottomLeft());
    shade.setColorAt(0, QColor(0, 0, 0, 102));
    shade.setColorAt(1, QColor(0, 0, 0, 153));
    painter.fillPath(shape, shade);
    painter.setPen(QPen(QColor(255, 255, 255, 51), 1));
    painter.drawPath(shape);

    const QRectF icon(16, (height() - 20) / 2.0, 20, 20);
    SymbolIcon::paint(painter, QStringLiteral("checkmark.circle.fill"), QColor(0x34, 0xc7, 0x59), icon);

    QFont title = font();
    title.setPixelSize(13);
    title.setWeight(QFont::Medium);
    QFont hint = font();
    hint.setPixelSize(11);
    const QFontMetricsF titleMetrics(title);
    const QFontMetricsF hintMetrics(hint);
    const qreal textLeft = icon.right() + 12;
    const qreal textWidth = width() - textLeft - 16;
    const qreal blockHeight = titleMetrics.height() + 2 + hintMetrics.height();
    qreal y = (height() - blockHeight) / 2.0;

    painter.setFont(title);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(textLeft, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(m_message, Qt::ElideRight, textWidth));
    y += titleMetrics.height() + 2;
    painter.setFont(hint);
    painter.setPen(QColor(255, 255, 255, 204));
    painter.drawText(QRectF(textLeft, y, textWidth, hintMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     pasteHint());
}

} // namespace tolvane
