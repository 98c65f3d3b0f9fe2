#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>

namespace tolvane::test {

// One running clipboard_peer (see ClipboardPeer.cpp), read line by line while the event loop
// keeps serving our own clipboard.
class ClipboardPeerProcess {
public:
    explicit ClipboardPeerProcess(QStringList arguments);
    ~ClipboardPeerProcess();

    bool started() const { return m_started; }
    // The rest of the first line starting with `prefix`; lines before it are consumed.
    std::optional<QByteArray> waitForLine(const QByteArray& prefix,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether a line starting with `prefix` has come since the last one consumed; consumes nothing.
    bool hasPrinted(const QByteArray& prefix);
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
    qsizetype m_readUpTo = 0;
    bool m_started = false;
};

// Every non-meta format of the clipboard as another process sees it, in offer order.
QList<std::pair<QString, QByteArray>> clipboardAsSeenByAnotherClient();
// Its plain text, or a note that it holds none.
QString clipboardTextSeenByAnotherClient();

// Argument of the "own" role for one format.
QString ownedFormat(const QString& type, const QByteArray& data);

} // namespace tolvane::test
