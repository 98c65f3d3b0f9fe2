/*
 * Runs the clipboard peer helper at CLIPBOARD_PEER_PATH and reads its standard output as
 * newline-ended lines, plus helpers that ask such a peer how the clipboard looks from outside this
 * process. m_output keeps every byte read so far, and m_readUpTo marks the first byte not yet
 * consumed. waitForLine moves m_readUpTo past each line it examines, while hasPrinted only scans
 * ahead of it. clipboardAsSeenByAnotherClient starts a "dump" peer and decodes its "FORMAT <type>
 * <base64>" lines in order.
 */
#include "ClipboardPeerProcess.h"

#include "support/TestSupport.h"

namespace tolvane::test {

ClipboardPeerProcess::ClipboardPeerProcess(QStringList arguments)
{
    // Standard error stays on its own channel, so only the peer's standard output reaches the line
    // parser.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.start(QStringLiteral(CLIPBOARD_PEER_PATH), arguments);
    // A failed start is only recorded, and callers check started() or wait for a READY line.
    m_started = m_process.waitForStarted(5000);
}

ClipboardPeerProcess::~ClipboardPeerProcess()
{
    // The peer gets 2 s to end after terminate, then it is killed, so a stuck peer cannot keep
    // holding the clipboard or the keyboard for later tests.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
}

std::optional<QByteArray> ClipboardPeerProcess::waitForLine(const QByteArray& prefix, std::chrono::milliseconds timeout)
{
    std::optional<QByteArray> found;
    waitUntil(
        [&] {
            // Output is appended rather than replaced, so output() can still show lines that were
            // already consumed.
            m_output += m_process.readAllStandardOutput();
            qsizetype end;
            // Only complete lines are examined. With "READY\nTEX" and m_readUpTo 0, "READY" is
            // taken and m_readUpTo becomes 6, while "TEX" waits for its newline.
            while ((end = m_output.indexOf('\n', m_readUpTo)) >= 0) {
                const QByteArray line = m_output.mid(m_readUpTo, end - m_readUpTo);
                // Lines that do not match are consumed as well, so a later call never returns a
                // line from before this one.
                m_readUpTo = end + 1;
                if (line.startsWith(prefix)) {
                    // For example, "CHORD ctrl+v" with the prefix "CHORD " yields "ctrl+v".
                    found = line.mid(prefix.size()).trimmed();
                    return true;
                }
            }
            // Stops early once the peer has exited with nothing left unread; found then stays
            // empty and the caller gets nullopt.
            return m_process.state() == QProcess::NotRunning && m_process.bytesAvailable() == 0;
        },
        timeout);
    return found;
}

bool ClipboardPeerProcess::hasPrinted(const QByteArray& prefix)
{
    m_output += m_process.readAllStandardOutput();
    // This uses a local cursor, so m_readUpTo stays put and waitForLine can still consume these
    // lines.
    qsizetype start = m_readUpTo;
    qsizetype end;
    while ((end = m_output.indexOf('\n', start)) >= 0) {
        if (m_output.mid(start, end - start).startsWith(prefix))
            return true;
        start = end + 1;
    }
    return false;
}

QList<std::pair<QString, QByteArray>> clipboardAsSeenByAnotherClient()
{
    ClipboardPeerProcess dump({QStringLiteral("dump")});
    QList<std::pair<QString, QByteArray>> formats;
    // The loop ends when waitForLine yields nullopt, which happens when the dump peer exits or 5 s
    // pass without another FORMAT line.
    while (const auto line = dump.waitForLine("FORMAT ")) {
        const qsizetype space = line->indexOf(' ');
        formats.append({QString::fromUtf8(line->left(space)), QByteArray::fromBase64(line->mid(space + 1))});
    }
    return formats;
}

QString clipboardTextSeenByAnotherClient()
{
    for (const auto& [format, data] : clipboardAsSeenByAnotherClient()) {
        // The first matching format wins, and "text/plain" with any suffix such as a charset
        // counts.
        if (format.startsWith(QLatin1String("text/plain")) || format == QLatin1String("UTF8_STRING"))
            return QString::fromUtf8(data);
    }
    return QStringLiteral("<no text on the clipboard>");
}

QString ownedFormat(const QString& type, const QByteArray& data)
{
    // For example, ("text/plain", "hi") becomes "text/plain:aGk=".
    return type + QLatin1Char(':') + QString::fromLatin1(data.toBase64());
}

} // namespace tolvane::test
