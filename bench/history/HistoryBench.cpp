// Costs of a full history (100 items of long dictations with translations): the store's
// read-modify-write operations, and the window's list rebuild that runs on every change and
// every filtered search, all on the main thread.
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "history/HistoryCoding.h"
#include "history/HistoryService.h"
#include "history/HistoryView.h"
#include "history/HistoryViewModel.h"

#include <QApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tolvane;

namespace {

// Fills the history store to its item cap with long dictations, every odd-numbered one translated,
// then times the store's load, add and delete operations, the decode, encode, log-line and
// preference-write steps that they are made of, and the history window's opening, list rebuild and
// debounced search. Each figure comes from measure, which runs a closure a set number of times and
// prints the median and maximum wall time and the median CPU time of the calling thread. The store
// and both windows share one PreferencesStore in a temporary directory.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Median wall time and median main-thread CPU time of `runs` runs of `work`, in milliseconds.
// On a busy machine the CPU time is the steadier figure.
void measure(const char* what, int runs, const std::function<void()>& work)
{
    // The CPU clock is per thread, so work done on other threads is left out of the cpu figure.
    // runs must be at least one, since the medians index the sorted vectors. With 50 runs the
    // median is element 25 of the sorted values, the upper of the two middle ones.
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        const double cpuStart = threadCpuMs();
        timer.start();
        work();
        wall.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - cpuStart);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-40s wall median %7.2f ms  max %7.2f ms   cpu median %7.2f ms   (%d runs)\n", what,
                wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], runs);
}

QString longText(int seed)
{
    QString text;
    // Loops until the text reaches at least 500 UTF-16 units, and the emoji counts as two of them.
    // The seed makes each item's text different.
    while (text.size() < 500)
        text += QStringLiteral("Dictation %1 with a rather long sentence, ümlauts and 😀 emoji. ").arg(seed);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    HistoryService history(preferences);
    for (int i = 0; i < HistoryService::maxHistoryItems; ++i) {
        HistoryItem item;
        item.originalText = longText(i);
        if (i % 2) {
            item.translatedText = longText(i + 1000);
            item.wasTranslated = true;
            item.targetLanguage = QStringLiteral("English");
        }
        history.addItem(item);
    }
    std::printf("stored history: %lld bytes\n", qlonglong(preferences.dataValue(history.userDefaultsKey)->size()));

    measure("loadHistory (100 items)", 50, [&] { history.loadHistory(); });
    // The store is already full at this point, so every run adds past the cap.
    measure("addItem at the cap", 50, [&] {
        HistoryItem item;
        item.originalText = longText(7);
        history.addItem(item);
    });
    // A fresh random id matches no stored item.
    measure("deleteItem (absent id)", 50, [&] { history.deleteItem(QUuid::createUuid()); });
    // Takes one snapshot of the stored bytes, so the decode and write steps below work on the same
    // data as the full operations above.
    const QByteArray stored = *preferences.dataValue(history.userDefaultsKey);
    measure("  of which: decode", 50, [&] { decodeHistory(stored); });
    const QList<HistoryItem> all = history.loadHistory();
    measure("  of which: encode", 50, [&] { encodeHistory(all); });
    measure("  of which: log line", 50, [&] { Logger::shared().generalLogger.debug(QStringLiteral("💾 History: 100 items")); });
    measure("  of which: preferences store write", 50, [&] { preferences.setData(history.userDefaultsKey, stored); });
    preferences.flush();

    measure("window opening (100 new rows)", 5, [&] {
        // A new view each run, destroyed when the closure returns, so every run builds all of its
        // rows from scratch. processEvents lets the show take effect inside the timing.
        HistoryView fresh(history);
        fresh.show();
        app.processEvents();
    });

    HistoryView view(history);
    view.show();
    app.processEvents();
    measure("window list rebuild (100 rows)", 20, [&] {
        view.viewModel().reload();
        app.processEvents();
    });
    measure("search round trip (filter + rebuild)", 20, [&] {
        // Alternates between two queries, so every run changes the field's text and starts a new
        // filter.
        static int flip = 0;
        view.searchField()->setText(flip++ % 2 ? QStringLiteral("Dictation") : QStringLiteral("dictation 1"));
        QEventLoop loop;
        // The loop ends only when the debounced signal arrives, so the time includes the debounce
        // wait.
        QObject::connect(&view.viewModel(), &HistoryViewModel::debouncedSearchQueryChanged, &loop, &QEventLoop::quit,
                         Qt::QueuedConnection); // after the list has been rebuilt
        loop.exec();
    });
    std::printf("(the search round trip includes the %d ms debounce)\n", HistoryViewModel::debounceMilliseconds);
    return 0;
}
