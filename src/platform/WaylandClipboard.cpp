#include "platform/WaylandClipboard.h"

#include <QProcess>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct ToolResult {
    bool ok = false;
    QByteArray output;
};

QCoro::Task<ToolResult> runTool(QString program, QStringList arguments, QByteArray input = {})
{
    QProcess process;
    // wl-copy leaves a child behind to serve the data; it must not hold our pipes open.
    process.setStandardErrorFile(QProcess::nullDevice());
    if (program == QLatin1String("wl-copy"))
        process.setStandardOutputFile(QProcess::nullDevice());
    auto coProcess = qCoro(process);
    if (!co_await coProcess.start(program, arguments))
        co_return ToolResult{};
    if (!input.isNull())
        process.write(input);
    process.closeWriteChannel();
    if (!co_await coProcess.waitForFinished(3s)) {
        process.kill();
        process.waitForFinished(100);
        co_return ToolResult{};
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    co_return ToolResult{ok, process.readAllStandardOutput()};
}

bool isPlainText(const QString& format)
{
    return format == QLatin1String("text/plain;charset=utf-8") || format == QLatin1String("text/plain") ||
           format == QLatin1String("UTF8_STRING");
}

class WaylandClipboard final : public ClipboardAccess {
public:
    QCoro::Task<SavedClipboard> save() override
    {
        SavedClipboard saved;
        const QStringList listTypes{QStringLiteral("--list-types")};
        const auto types = co_await runTool(QStringLiteral("wl-paste"), listTypes);
        if (!types.ok) // "Nothing is copied"
            co_return saved;
        for (const QByteArray& line : types.output.split('\n')) {
            const QString format = QString::fromUtf8(line.trimmed());
            if (format.isEmpty() || isClipboardMetaTarget(format))
                continue;
            // Arguments are built outside the co_await: GCC 12 rejects brace lists inside it.
            QStringList arguments{QStringLiteral("--no-newline"), QStringLiteral("--type"), format};
            const auto data = co_await runTool(QStringLiteral("wl-paste"), arguments);
            if (data.ok && !data.output.isEmpty())
                saved.items.append({format, data.output});
        }
        saved.string = co_await currentText();
        co_return saved;
    }

    QCoro::Task<> clear() override
    {
        const QStringList arguments{QStringLiteral("--clear")};
        co_await runTool(QStringLiteral("wl-copy"), arguments);
        m_lastWritten.reset();
    }

    // wl-copy cannot offer a second type, so the clipboard-manager hint is not possible here.
    QCoro::Task<bool> setText(QString text, bool /*transient*/) override { co_return co_await writeString(text); }

    QCoro::Task<bool> writeItem(QList<ClipboardFormat> formats) override
    {
        if (formats.isEmpty())
            co_return false;
        auto chosen = std::find_if(formats.cbegin(), formats.cend(), [](const auto& f) { return isPlainText(f.first); });
        if (chosen == formats.cend())
            chosen = formats.cbegin();
        const QStringList arguments{QStringLiteral("--type"), chosen->first};
        const auto result = co_await runTool(QStringLiteral("wl-copy"), arguments, chosen->second);
        m_lastWritten = chosen->second;
        co_return result.ok;
    }

    QCoro::Task<bool> writeString(QString text) override
    {
        const QByteArray bytes = text.toUtf8();
        const QStringList arguments{QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")};
        const auto result = co_await runTool(QStringLiteral("wl-copy"), arguments, bytes);
        m_lastWritten = bytes;
        co_return result.ok;
    }

    QCoro::Task<bool> replacedByOthers() override
    {
        if (!m_lastWritten)
            co_return false;
        const QStringList listTypes{QStringLiteral("--list-types")};
        const auto types = co_await runTool(QStringLiteral("wl-paste"), listTypes);
        if (!types.ok || types.output.trimmed().isEmpty())
            co_return false; // empty, not replaced
        const QStringList textArguments{QStringLiteral("--no-newline")};
        const auto data = co_await runTool(QStringLiteral("wl-paste"), textArguments);
        co_return !data.ok || data.output != *m_lastWritten;
    }

private:
    QCoro::Task<std::optional<QString>> currentText()
    {
        const QStringList arguments{QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("text")};
        const auto data = co_await runTool(QStringLiteral("wl-paste"), arguments);
        if (!data.ok)
            co_return std::nullopt;
        co_return QString::fromUtf8(data.output);
    }

    std::optional<QByteArray> m_lastWritten;
};

} // namespace

bool waylandClipboardToolsInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("wl-copy")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("wl-paste")).isEmpty();
}

std::unique_ptr<ClipboardAccess> createWaylandClipboard() { return std::make_unique<WaylandClipboard>(); }

} // namespace tolvane
