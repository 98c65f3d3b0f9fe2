#include "platform/GnomeToggleShortcut.h"

#include "core/Logger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

namespace tolvane::GnomeToggleShortcut {
namespace {

using namespace std::chrono_literals;

const LogHandle& keyboardLog() { return Logger::shared().keyboardLogger; }

QString entrySchema() { return schema + QStringLiteral(".custom-keybinding:") + path; }

struct GsettingsResult {
    bool ok = false;
    QString output;
};

QCoro::Task<GsettingsResult> gsettings(QStringList arguments)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    auto coProcess = qCoro(process);
    const bool started = co_await coProcess.start(QStringLiteral("gsettings"), arguments);
    if (!started)
        co_return GsettingsResult{};
    const bool finished = co_await coProcess.waitForFinished(5s);
    if (!finished) {
        process.kill();
        process.waitForFinished(100);
        co_return GsettingsResult{};
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    co_return GsettingsResult{ok, QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
}

// A GVariant string literal.
QString quoted(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QCoro::Task<std::optional<QStringList>> customKeybindings()
{
    // Arguments are built outside the co_await: GCC 12 rejects brace lists inside it.
    const QStringList arguments{QStringLiteral("get"), schema, QStringLiteral("custom-keybindings")};
    const GsettingsResult list = co_await gsettings(arguments);
    if (!list.ok)
        co_return std::nullopt;
    co_return parseStringArray(list.output);
}

QCoro::Task<bool> setCustomKeybindings(QStringList paths)
{
    const QStringList arguments{QStringLiteral("set"), schema, QStringLiteral("custom-keybindings"), formatStringArray(paths)};
    const GsettingsResult set = co_await gsettings(arguments);
    co_return set.ok;
}

} // namespace

QStringList parseStringArray(const QString& text)
{
    QStringList items;
    static const QRegularExpression item(QStringLiteral(R"('((?:[^'\\]|\\.)*)')"));
    for (auto it = item.globalMatch(text); it.hasNext();) {
        QString value = it.next().captured(1);
        value.replace(QStringLiteral("\\'"), QStringLiteral("'")).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        items << value;
    }
    return items;
}

QString formatStringArray(const QStringList& items)
{
    if (items.isEmpty())
        return QStringLiteral("@as []");
    QStringList quotedItems;
    for (const QString& item : items)
        quotedItems << quoted(item);
    return QLatin1Char('[') + quotedItems.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString toggleCommand()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("tolvane"));
    if (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == QFileInfo(program).canonicalFilePath())
        return QStringLiteral("tolvane --toggle");
    // GNOME splits the command like a shell would.
    return quoted(program) + QStringLiteral(" --toggle");
}

QCoro::Task<std::optional<QString>> installedBinding()
{
    const std::optional<QStringList> paths = co_await customKeybindings();
    if (!paths || !paths->contains(path))
        co_return std::nullopt;
    const QStringList arguments{QStringLiteral("get"), entrySchema(), QStringLiteral("binding")};
    const GsettingsResult binding = co_await gsettings(arguments);
    if (!binding.ok)
        co_return std::nullopt;
    const QStringList value = parseStringArray(binding.output);
    co_return value.isEmpty() ? QString() : value.front();
}

QCoro::Task<bool> install(QString binding)
{
    std::optional<QStringList> paths = co_await customKeybindings();
    if (!paths) {
        keyboardLog().error(QStringLiteral("❌ GNOME's keyboard shortcuts cannot be changed here (gsettings or its schema is missing)"));
        co_return false;
    }
    // The entry first, then the list: GNOME picks up a listed entry as soon as it appears.
    const QString entry = entrySchema();
    // Values go as GVariant literals: gsettings would misread a bare string that begins with a quote.
    const QStringList name{QStringLiteral("set"), entry, QStringLiteral("name"),
                           quoted(QStringLiteral("Tolvane: start or stop dictation"))};
    const QStringList command{QStringLiteral("set"), entry, QStringLiteral("command"), quoted(toggleCommand())};
    const QStringList key{QStringLiteral("set"), entry, QStringLiteral("binding"), quoted(binding)};
    const QList<QStringList> steps{name, command, key};
    for (const QStringList& arguments : steps) {
        const GsettingsResult set = co_await gsettings(arguments);
        if (!set.ok) {
            keyboardLog().error(QStringLiteral("❌ Could not write the GNOME shortcut"));
            co_return false;
        }
    }
    if (!paths->contains(path)) {
        paths->append(path);
        const bool listed = co_await setCustomKeybindings(*paths);
        if (!listed) {
            keyboardLog().error(QStringLiteral("❌ Could not add the GNOME shortcut to the custom shortcuts"));
            co_return false;
        }
    }
    keyboardLog().info(QStringLiteral("⌨️ GNOME shortcut ") + binding + QStringLiteral(" runs: ") + toggleCommand());
    co_return true;
}

QCoro::Task<bool> remove()
{
    std::optional<QStringList> paths = co_await customKeybindings();
    if (!paths)
        co_return false;
    if (paths->removeAll(path) > 0) {
        const bool listed = co_await setCustomKeybindings(*paths);
        if (!listed)
            co_return false;
    }
    const QStringList arguments{QStringLiteral("reset-recursively"), entrySchema()};
    const GsettingsResult reset = co_await gsettings(arguments);
    co_return reset.ok;
}

} // namespace tolvane::GnomeToggleShortcut
