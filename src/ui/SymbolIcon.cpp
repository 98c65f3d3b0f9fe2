#include "ui/SymbolIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmapCache>
#include <QTransform>

#include <functional>
#include <map>
#include <mutex>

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


// Settings window glyphs.
QPainterPath person()
{
    QPainterPath body;
    body.moveTo(3.5, 21.5);
    body.cubicTo(3.5, 13.5, 20.5, 13.5, 20.5, 21.5);
    body.closeSubpath();
    return circle({12, 7.5}, 4.5).united(body);
}

// Eight teeth of the given shape around a ring with a hole.
QPainterPath gear(const QRectF& tooth)
{
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        QTransform turn;
        turn.translate(12, 12);
        turn.rotate(45.0 * i);
        teeth.addPath(turn.map(roundedRect(tooth, 1)));
    }
    return circle({12, 12}, 7.5).united(teeth).subtracted(circle({12, 12}, 3)).simplified();
}

QPainterPath shieldOutline()
{
    QPainterPath shield;
    shield.moveTo(12, 2);
    shield.lineTo(20.5, 5.5);
    shield.cubicTo(20.5, 14, 17, 19, 12, 22);
    shield.cubicTo(7, 19, 3.5, 14, 3.5, 5.5);
    shield.closeSubpath();
    return shield;
}

QPainterPath key()
{
    QPainterPath bow = circle({7.5, 12}, 5).subtracted(circle({6.5, 12}, 1.8));
    QPainterPath blade = stroked(polyline({{12, 12}, {22, 12}}), 3);
    QPainterPath teeth = stroked(polyline({{18.5, 12}, {18.5, 16}}), 2.5).united(stroked(polyline({{21, 12}, {21, 15}}), 2.5));
    return bow.united(blade).united(teeth);
}

QPainterPath wifiArcs()
{
    QPainterPath arcs;
    for (qreal r : {9.0, 6.0, 3.0}) {
        QPainterPath arc;
        arc.arcMoveTo(QRectF(12 - r, 18 - r, 2 * r, 2 * r), 45);
        arc.arcTo(QRectF(12 - r, 18 - r, 2 * r, 2 * r), 45, 90);
        arcs.addPath(arc);
    }
    return stroked(arcs, 2).united(circle({12, 18.5}, 1.6));
}

QPainterPath eye()
{
    QPainterPath lens;
    lens.moveTo(1.5, 12);
    lens.cubicTo(6, 4, 18, 4, 22.5, 12);
    lens.cubicTo(18, 20, 6, 20, 1.5, 12);
    return lens.subtracted(circle({12, 12}, 4.2)).united(circle({12, 12}, 2.2));
}

QPainterPath infoMark() { return roundedRect({10.9, 10, 2.2, 7.5}, 1.1).united(circle({12, 7}, 1.4)); }

const std::map<QString, std::pair<QString, Glyph>>& glyphs()
{
    static const std::map<QString, std::pair<QString, Glyph>> table{
        {QStringLiteral("person.crop.circle"),
         {QStringLiteral("avatar-default"),
          [] {
              const QPainterPath disc = circle({12, 12}, 10);
              QPainterPath inside = circle({12, 9.5}, 3.5);
              QPainterPath shoulders;
              shoulders.moveTo(5.5, 19);
              shoulders.cubicTo(7, 13.5, 17, 13.5, 18.5, 19);
              return stroked(disc, 1.8).united(inside).united(stroked(shoulders, 2).intersected(disc));
          }}},
        {QStringLiteral("person.fill"), {QStringLiteral("user-identity"), [] { return person(); }}},
        {QStringLiteral("gearshape"),
         {QStringLiteral("preferences-system"), [] { return gear(QRectF(-1.8, -10.5, 3.6, 5)); }}},
        {QStringLiteral("waveform"),
         {QString(),
          [] {
              QPainterPath bars;
              const qreal heights[] = {4, 10, 16, 8, 13, 6, 3};
              for (int i = 0; i < 7; ++i)
                  bars.addPath(line({3.0 + i * 3, 12 - heights[i] / 2}, {3.0 + i * 3, 12 + heights[i] / 2}));
              return stroked(bars, 2);
          }}},
        {QStringLiteral("key.fill"), {QStringLiteral("dialog-password"), [] { return key(); }}},
        {QStringLiteral("key.viewfinder"),
         {QStringLiteral("dialog-password"),
          [] {
              QPainterPath corners = polyline({{2, 7}, {2, 2}, {7, 2}});
              corners.addPath(polyline({{17, 2}, {22, 2}, {22, 7}}));
              corners.addPath(polyline({{22, 17}, {22, 22}, {17, 22}}));
              corners.addPath(polyline({{7, 22}, {2, 22}, {2, 17}}));
              QTransform shrink;
              shrink.translate(4.5, 4.5);
              shrink.scale(0.62, 0.62);
              return stroked(corners, 2).united(shrink.map(key()));
          }}},
        {QStringLiteral("hand.raised.fill"),
         {QString(),
          [] {
              QPainterPath hand = roundedRect({6, 11, 13, 11}, 4);
              for (qreal x : {6.0, 9.5, 13.0, 16.5})
                  hand = hand.united(roundedRect({x, x == 6.0 || x == 16.5 ? 5.0 : 2.5, 2.8, 12}, 1.4));
              QTransform thumb;
              thumb.translate(4, 13);
              thumb.rotate(-35);
              return hand.united(thumb.map(roundedRect({-1.4, -1, 2.8, 8}, 1.4)));
          }}},
        {QStringLiteral("info.circle"),
         {QStringLiteral("dialog-information"), [] { return stroked(circle({12, 12}, 9.5), 1.8).united(infoMark()); }}},
        {QStringLiteral("info.circle.fill"),
         {QStringLiteral("dialog-information"), [] { return circle({12, 12}, 10).subtracted(infoMark()); }}},
        {QStringLiteral("lock.shield"),
         {QStringLiteral("security-high"),
          [] {
              QPainterPath lock = roundedRect({8.5, 11, 7, 6}, 1.2);
              QPainterPath shackle;
              shackle.moveTo(10, 11);
              shackle.lineTo(10, 9.5);
              shackle.cubicTo(10, 6.5, 14, 6.5, 14, 9.5);
              shackle.lineTo(14, 11);
              return stroked(shieldOutline(), 1.8).united(lock).united(stroked(shackle, 1.6));
          }}},
        {QStringLiteral("checkmark.shield.fill"),
         {QStringLiteral("security-high"),
          [] { return shieldOutline().subtracted(stroked(polyline({{8, 12}, {11, 15}, {16.5, 9}}), 2.2)); }}},
        {QStringLiteral("wifi"), {QStringLiteral("network-wireless"), [] { return wifiArcs(); }}},
        {QStringLiteral("wifi.slash"),
         {QStringLiteral("network-wireless-offline"),
          [] {
              const QPainterPath slash = line({4, 3}, {20, 21});
              return wifiArcs().subtracted(stroked(slash, 5)).united(stroked(slash, 2));
          }}},
        {QStringLiteral("bolt"),
         {QString(),
          [] {
              return stroked(polyline({{13.5, 2}, {5, 13.5}, {11.5, 13.5}, {10.5, 22}, {19, 10.5}, {12.5, 10.5}, {13.5, 2}}),
                             1.8);
          }}},
        {QStringLiteral("circle.dashed"),
         {QString(),
          [] {
              QPainterPath dashes;
              for (int i = 0; i < 12; ++i) {
                  QPainterPath arc;
                  arc.arcMoveTo(QRectF(2.5, 2.5, 19, 19), i * 30);
                  arc.arcTo(QRectF(2.5, 2.5, 19, 19), i * 30, 16);
                  dashes.addPath(arc);
              }
              return stroked(dashes, 2);
          }}},
        {QStringLiteral("eye.fill"), {QStringLiteral("view-visible"), [] { return eye(); }}},
        {QStringLiteral("eye.slash.fill"),
         {QStringLiteral("view-hidden"),
          [] {
              const QPainterPath slash = line({4, 3}, {20, 21});
              return eye().subtracted(stroked(slash, 5)).united(stroked(slash, 2));
          }}},
        {QStringLiteral("briefcase.fill"),
         {QString(),
          [] {
              QPainterPath handle = stroked(roundedRect({8.5, 3.5, 7, 5}, 1.5), 2);
              return roundedRect({2.5, 7, 19, 14}, 2.5).united(handle).subtracted(roundedRect({2, 12.5, 20, 1.5}, 0.5));
          }}},
        {QStringLiteral("stethoscope"),
         {QString(),
          [] {
              QPainterPath tube;
              tube.moveTo(5, 3);
              tube.lineTo(5, 9);
              tube.cubicTo(5, 15, 13, 15, 13, 9);
              tube.lineTo(13, 3);
              tube.moveTo(9, 14);
              tube.lineTo(9, 17);
              tube.cubicTo(9, 22, 18, 22, 18, 17);
              tube.lineTo(18, 14);
              return stroked(tube, 2).united(stroked(circle({18, 12}, 2.2), 1.8));
          }}},
        {QStringLiteral("arrow.right.circle"),
         {QStringLiteral("go-next"), [] { return stroked(circle({12, 12}, 9.5), 1.8).united(arrow({7, 12}, {17, 12})); }}},
        {QStringLiteral("arrow.down.circle.fill"),
         {QStringLiteral("software-update-available"),
          [] {
              QPainterPath down = line({12, 6.5}, {12, 17});
              down.addPath(polyline({{7.5, 12.5}, {12, 17}, {16.5, 12.5}}));
              return circle({12, 12}, 10).subtracted(stroked(down, 2.2));
          }}},
        {QStringLiteral("keyboard"),
         {QStringLiteral("input-keyboard"),
          [] {
              QPainterPath keys;
              for (int row = 0; row < 2; ++row)
                  for (int col = 0; col < 5; ++col)
                      keys.addRect(QRectF(4.5 + col * 3.2, 8.5 + row * 3, 1.8, 1.6));
              keys.addRect(QRectF(7.5, 15, 9, 1.6));
              return stroked(roundedRect({1.5, 5, 21, 14}, 2.5), 1.8).united(keys);
          }}},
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
        {QStringLiteral("checkmark"),
         {QStringLiteral("object-select"), [] { return stroked(polyline({{4.5, 12.5}, {9.5, 17.5}, {19.5, 6.5}}), 2.4); }}},
        {QStringLiteral("doc.on.doc"),
         {QStringLiteral("edit-copy"),
          [] {
              const QPainterPath front = roundedRect({4, 7, 12, 15}, 2);
              const QPainterPath back = roundedRect({8, 2, 12, 15}, 2);
              return stroked(back, 1.8).subtracted(roundedRect({3, 6, 14, 17}, 2.5)).united(stroked(front, 1.8));
          }}},
        {QStringLiteral("square.and.arrow.up"),
         {QStringLiteral("document-export"),
          [] {
              QPainterPath tray = polyline({{8, 10}, {5, 10}, {5, 21}, {19, 21}, {19, 10}, {16, 10}});
              QPainterPath arrowUp = polyline({{8, 6}, {12, 2}, {16, 6}});
              arrowUp.addPath(line({12, 2.5}, {12, 14.5}));
              return stroked(tray, 2).united(stroked(arrowUp, 2));
          }}},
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
        {QStringLiteral("textformat"),
         {QStringLiteral("format-text-bold"),
          [] {
              // A large and a small "A".
              QPainterPath big = polyline({{2, 20}, {8.5, 4}, {15, 20}});
              big.addPath(line({4.8, 14}, {12.2, 14}));
              QPainterPath small = polyline({{14.5, 20}, {18.25, 10}, {22, 20}});
              small.addPath(line({16, 16.5}, {20.5, 16.5}));
              return stroked(big, 2.2).united(stroked(small, 1.8));
          }}},
        {QStringLiteral("exclamationmark.shield.fill"),
         {QStringLiteral("security-medium"),
          [] {
              QPainterPath mark = roundedRect({10.9, 6.5, 2.2, 8}, 1.1);
              mark.addPath(circle({12, 17.3}, 1.3));
              return shieldOutline().subtracted(mark);
          }}},
        {QStringLiteral("gearshape.fill"),
         {QStringLiteral("preferences-system"), [] { return gear(QRectF(-2, -11, 4, 5)); }}},
        {QStringLiteral("power"),
         {QStringLiteral("system-shutdown"),
          [] {
              QPainterPath ring;
              ring.arcMoveTo(QRectF(3.5, 4, 17, 17), 55);
              ring.arcTo(QRectF(3.5, 4, 17, 17), 55, -290);
              return stroked(ring, 2.2).united(stroked(line({12, 2.5}, {12, 11}), 2.2));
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

// Path operations are slow; each glyph is built once.
QPainterPath glyphPath(const QString& symbol, const Glyph& build)
{
    static std::mutex mutex;
    static std::map<QString, QPainterPath> built;
    std::lock_guard lock(mutex);
    auto it = built.find(symbol);
    if (it == built.end())
        it = built.emplace(symbol, build()).first;
    return it->second;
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

    // The base class paints into an uninitialised pixmap; the glyph needs a clear one.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            paint(&painter, QRect(QPoint(), pixmap.size()), mode, state);
        }
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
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
    // Lists draw the same few glyphs on every row.
    const QString key = QStringLiteral("tolvane-symbol:%1:%2:%3:%4")
                            .arg(symbol, color.name(QColor::HexArgb))
                            .arg(size)
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, symbol, color, QRectF(0, 0, size, size));
    painter.end();
    QPixmapCache::insert(key, pixmap);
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
    painter.drawPath(glyphPath(symbol, it->second.second));
    painter.restore();
}

} // namespace tolvane
