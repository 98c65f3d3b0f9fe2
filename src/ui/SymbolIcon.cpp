#include "ui/SymbolIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <functional>
#include <map>

namespace tolvane {
namespace {

// Every glyph is drawn in a 24 x 24 box and scaled to the target.
using Glyph = std::function<QPainterPath()>;

QPainterPath stroked(const QPainterPath& path, qreal width)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path).simplified();
}

QPainterPath line(QPointF from, QPointF to)
{
    QPainterPath path(from);
    path.lineTo(to);
    return path;
}

QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath path(*points.begin());
    for (auto it = points.begin() + 1; it != points.end(); ++it)
        path.lineTo(*it);
    return path;
}

QPainterPath circle(QPointF centre, qreal radius)
{
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath roundedRect(QRectF rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath clockHands() { return stroked(polyline({{12, 7}, {12, 12}, {15.5, 14}}), 2); }

QPainterPath arrow(QPointF from, QPointF to)
{
    const qreal direction = to.x() > from.x() ? 1 : -1;
    QPainterPath path = line(from, to);
    path.moveTo(to.x() - 4 * direction, to.y() - 4);
    path.lineTo(to);
    path.lineTo(to.x() - 4 * direction, to.y() + 4);
    return stroked(path, 2);
}

QPainterPath microphone(bool filled)
{
    QPainterPath capsule = roundedRect({8.5, 2, 7, 12.5}, 3.5);
    if (!filled)
        capsule = stroked(capsule, 2);
    QPainterPath stand;
    stand.moveTo(5.5, 10.5);
    stand.cubicTo(5.5, 19, 18.5, 19, 18.5, 10.5);
    stand.moveTo(12, 17.5);
    stand.lineTo(12, 21.5);
    stand.moveTo(8.5, 21.5);
    stand.lineTo(15.5, 21.5);
    return capsule.united(stroked(stand, 2));
}

const std::map<QString, std::pair<QString, Glyph>>& glyphs()
{
    static const std::map<QString, std::pair<QString, Glyph>> table{
        {QStringLiteral("exclamationmark.triangle.fill"),
         {QStringLiteral("dialog-warning"),
          [] {
              QPainterPath triangle = stroked(polyline({{12, 3}, {21.5, 20}, {2.5, 20}, {12, 3}}), 2.5);
              triangle.addPolygon(QPolygonF({{12, 3}, {21.5, 20}, {2.5, 20}}));
              QPainterPath mark = roundedRect({10.9, 8, 2.2, 7}, 1.1).united(circle({12, 17.3}, 1.3));
              return triangle.simplified().subtracted(mark);
          }}},
        {QStringLiteral("xmark.circle.fill"),
         {QStringLiteral("edit-clear"),
          [] {
              QPainterPath cross = line({8.5, 8.5}, {15.5, 15.5});
              cross.addPath(line({15.5, 8.5}, {8.5, 15.5}));
              return circle({12, 12}, 10).subtracted(stroked(cross, 2.2));
          }}},
        {QStringLiteral("checkmark.circle.fill"),
         {QStringLiteral("emblem-ok"),
          [] { return circle({12, 12}, 10).subtracted(stroked(polyline({{7, 12.5}, {10.5, 16}, {17, 8.5}}), 2.2)); }}},
        {QStringLiteral("clock"),
         {QStringLiteral("appointment-soon"),
          [] { return stroked(circle({12, 12}, 9), 2).united(clockHands()); }}},
        {QStringLiteral("clock.arrow.circlepath"),
         {QStringLiteral("document-open-recent"),
          [] {
              QPainterPath arc;
              arc.arcMoveTo(QRectF(3, 3, 18, 18), 200);
              arc.arcTo(QRectF(3, 3, 18, 18), 200, -300);
              QPainterPath head;
              head.addPolygon(QPolygonF({{0.8, 11.5}, {7, 11.5}, {3.6, 16}}));
              return stroked(arc, 2).united(head).united(clockHands());
          }}},
        {QStringLiteral("trash"),
         {QStringLiteral("edit-delete"),
          [] {
              QPainterPath path = line({3, 6}, {21, 6});
              path.addPath(polyline({{9, 6}, {9, 3}, {15, 3}, {15, 6}}));
              path.addPath(polyline({{5.5, 6}, {7, 21}, {17, 21}, {18.5, 6}}));
              path.addPath(line({10, 10}, {10, 17}));
              path.addPath(line({14, 10}, {14, 17}));
              return stroked(path, 2);
          }}},
        {QStringLiteral("trash.fill"),
         {QStringLiteral("edit-delete"),
          [] {
              QPainterPath body;
              body.addPolygon(QPolygonF({{5, 7.5}, {19, 7.5}, {17.5, 21.5}, {6.5, 21.5}}));
              QPainterPath lid = stroked(line({3, 5}, {21, 5}), 2.2).united(roundedRect({9, 2, 6, 3.5}, 1));
              QPainterPath grooves = stroked(line({10, 11}, {10, 18}), 1.6).united(stroked(line({14, 11}, {14, 18}), 1.6));
              return body.subtracted(grooves).united(lid);
          }}},
        {QStringLiteral("magnifyingglass"),
         {QStringLiteral("edit-find"),
          [] { return stroked(circle({10, 10}, 6.5), 2.2).united(stroked(line({15, 15}, {20.5, 20.5}), 2.8)); }}},
        {QStringLiteral("mic.fill"), {QStringLiteral("audio-input-microphone"), [] { return microphone(true); }}},
        {QStringLiteral("mic.slash"),
         {QStringLiteral("microphone-sensitivity-muted"),
          [] {
              const QPainterPath slash = line({4, 3}, {20, 21});
              return microphone(false).subtracted(stroked(slash, 5)).united(stroked(slash, 2));
          }}},
        {QStringLiteral("arrow.right.arrow.left"),
         {QStringLiteral("object-flip-horizontal"),
          [] { return arrow({4, 8}, {20, 8}).united(arrow({20, 16}, {4, 16})); }}},
        {QStringLiteral("globe"),
         {QStringLiteral("applications-internet"),
          [] {
              const QPainterPath disc = circle({12, 12}, 9.5);
              QPainterPath lines;
              lines.addEllipse(QPointF(12, 12), 4, 9.5);
              lines.addPath(line({2, 12}, {22, 12}));
              lines.addPath(line({2, 7.5}, {22, 7.5}));
              lines.addPath(line({2, 16.5}, {22, 16.5}));
              return stroked(disc, 1.8).united(stroked(lines, 1.5).intersected(disc));
          }}},
        {QStringLiteral("doc.on.doc.fill"),
         {QStringLiteral("edit-copy"),
          [] {
              const QPainterPath front = roundedRect({4, 7, 12, 15}, 2);
              const QPainterPath back = roundedRect({8, 2, 12, 15}, 2);
              return back.subtracted(roundedRect({2.5, 5.5, 15, 18}, 3)).united(front);
          }}},
    };
    return table;
}

class DrawnIconEngine : public QIconEngine {
public:
    DrawnIconEngine(QString symbol, QColor color) : m_symbol(std::move(symbol)), m_color(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = m_color;
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4f);
        SymbolIcon::paint(*painter, m_symbol, color, rect);
    }

    QIconEngine* clone() const override { return new DrawnIconEngine(m_symbol, m_color); }
    QString key() const override { return QStringLiteral("tolvane-symbol"); }

private:
    QString m_symbol;
    QColor m_color;
};

} // namespace

QIcon SymbolIcon::icon(const QString& symbol, const QColor& color)
{
    const QString name = themeName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return drawn(symbol, color);
}

QIcon SymbolIcon::drawn(const QString& symbol, const QColor& color)
{
    return QIcon(new DrawnIconEngine(symbol, color)); // QIcon owns its engine
}

QPixmap SymbolIcon::pixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, symbol, color, QRectF(0, 0, size, size));
    return pixmap;
}

QString SymbolIcon::themeName(const QString& symbol)
{
    auto it = glyphs().find(symbol);
    return it == glyphs().end() ? QString() : it->second.first;
}

bool SymbolIcon::canDraw(const QString& symbol) { return glyphs().count(symbol) != 0; }

void SymbolIcon::paint(QPainter& painter, const QString& symbol, const QColor& color, const QRectF& box)
{
    auto it = glyphs().find(symbol);
    if (it == glyphs().end())
        return;
    const qreal side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(it->second.second());
    painter.restore();
}

} // namespace tolvane
