// Draws Tolvane's application icon (the tray's speech bubble, white on a teal tile) as PNG
// files for the hicolor theme: app-icon OUTPUT_DIR writes OUTPUT_DIR/NxN/apps/tolvane.png.
#include "app/StateIcon.h"

#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>

#include <cstdio>

// Setting the platform before QGuiApplication is built lets the tool run with no display, because
// the constructor reads that choice.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: app-icon OUTPUT_DIR\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Each size is drawn from scratch and saved in its own NxN folder.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The tile is inset by 3% on each side. At 16 px it spans 0.48 to 15.52, so its
        // antialiased edge stays inside the image.
        const QRectF tile(size * 0.03, size * 0.03, size * 0.94, size * 0.94);
        QLinearGradient gradient(tile.topLeft(), tile.bottomLeft());
        gradient.setColorAt(0, QColor::fromRgbF(0.2f, 0.8f, 0.8f));
        gradient.setColorAt(1, QColor::fromRgbF(0.1f, 0.45f, 0.6f));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(tile, size * 0.22, size * 0.22);
        const qreal bubble = size * 0.8;
        // The bubble's scale is 0.8 × size / 18; for example, 256 px gives about 11.4.
        const QImage glyph = tolvane::drawStateBubble(tolvane::RecordingState::Kind::recording, Qt::white, bubble / 18.0);
        // Centring uses the glyph's real size, then moves it down by 4% of the icon (about 10 px
        // at 256).
        painter.drawImage(QPointF((size - glyph.width()) / 2.0, (size - glyph.height()) / 2.0 + size * 0.04), glyph);
        painter.end();
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        // mkpath creates any missing parents. The first failure ends the run with exit code 1, and
        // the sizes already written stay on disk.
        if (!QDir().mkpath(folder) || !image.save(folder + QStringLiteral("/tolvane.png"))) {
            std::fprintf(stderr, "app-icon: cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
