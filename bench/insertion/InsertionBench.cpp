// End-to-end time of insertText against its fixed 160 ms of waits, with the previous clipboard
// owned by another process (this program started again as a clipboard owner) and with none.
// Usage (needs an X display): insertion_bench [runs]
#include "dictation/TextInsertionService.h"
#include "platform/ActiveWindow.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tolvane;

namespace {

constexpr double specifiedWaitsMs = 160.0;

int serveClipboard(QApplication& app)
{
    auto data = new QMimeData; // owned by the clipboard
    data->setText(QStringLiteral("copied before the dictation"));
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(qRgba(10, 120, 200, 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    data->setData(QStringLiteral("image/png"), png);
    QApplication::clipboard()->setMimeData(data);
    std::puts("READY");
    std::fflush(stdout);
    return app.exec();
}

void report(const char* scenario, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%-34s runs %3zu  min %7.2f ms  median %7.2f ms  max %7.2f ms  median over the 160 ms of waits %+6.2f ms\n",
                scenario, ms.size(), ms.front(), median, ms.back(), median - specifiedWaitsMs);
}

std::vector<double> measure(TextInsertionService& insertion, int runs)
{
    const QString text = QStringLiteral("Ein kurzer diktierter Satz mit Umlauten: äöü ß, und ein Emoji 🎤.");
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(insertion.insertText(text));
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--serve-clipboard"))
        return serveClipboard(app);
    const int runs = std::max(1, app.arguments().value(1, QStringLiteral("20")).toInt());

    TextInsertionService insertion(createQtClipboard(), createXTestPasteKeyboard(),
                                   [] { return activeWindowClassName(); });

    QApplication::clipboard()->clear();
    report("empty clipboard", measure(insertion, runs));

    std::vector<double> owned;
    for (int i = 0; i < runs; ++i) {
        // A fresh owner each run, so every run reads the text and image from another process.
        QProcess owner;
        owner.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve-clipboard")});
        if (!owner.waitForReadyRead(5000)) {
            std::fprintf(stderr, "clipboard owner did not start\n");
            return 1;
        }
        // As on a desktop, where the copy happened a while before the dictation and Tolvane's
        // event loop has seen the clipboard change.
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 50)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto one = measure(insertion, 1);
        owned.push_back(one.front());
        owner.kill();
        owner.waitForFinished();
    }
    report("text+image owned by another app", owned);
    return 0;
}
