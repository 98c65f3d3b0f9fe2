#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>

namespace tolvane::test {

// Many clients at once against one server, each in a closed loop (next request when the last one
// is answered): signing in through the page, renewing its tokens, transcribing a short clip.
struct LoadOptions {
    QUrl baseUrl;
    QStringList emails; // clients share these accounts round-robin
    QString password;
    QString authKey;
    QByteArray clip; // a short recording
    int clients = 50;
    std::chrono::seconds duration{20};
    qint64 serverPid = 0; // whose memory is sampled
};

struct LoadReport {
    int sent = 0;
    int answered = 0;
    int lost = 0;            // sent but never answered (transport failure)
    int mismatched = 0;      // an answer that belongs to another request, or a broken renewal chain
    int unexpected = 0;      // statuses outside what each request may get
    int overloaded = 0;      // 503 SERVER_BUSY, the documented overload answer
    QMap<QString, int> okByKind;
    QMap<QString, QList<double>> latencyMs; // per kind, answered requests
    QMap<int, int> statuses;
    QStringList problems; // the first few, for the log
    double rssWarmKb = 0; // after the first quarter of the run
    double rssEndKb = 0;
    double rssPeakKb = 0;

    QString summary() const;
};

LoadReport runLoad(const LoadOptions& options);

// Resident memory of a process in KiB (0 when unknown): now ("VmRSS") or its peak so far ("VmHWM").
double residentKb(qint64 pid, const QByteArray& field = "VmRSS");

} // namespace tolvane::test
