#include "platform/LoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace tolvane {

QString describe(LoginItemStatus status)
{
    switch (status) {
    case LoginItemStatus::notRegistered:
        return QStringLiteral("not registered");
    case LoginItemStatus::enabled:
        return QStringLiteral("enabled");
    case LoginItemStatus::requiresApproval:
        return QStringLiteral("requires approval");
    case LoginItemStatus::notFound:
        return QStringLiteral("not found");
    }
    return QStringLiteral("unknown");
}

namespace {

// Characters that make an Exec argument need quoting (Desktop Entry Specification).
bool needsQuoting(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (QChar c : argument) {
        if (reserved.contains(c))
            return true;
    }
    return argument.isEmpty();
}

// One Exec argument, quoted for the Exec syntax, then escaped as a desktop-entry string value.
QString execArgument(const QString& argument)
{
    QString text = argument;
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    if (needsQuoting(text)) {
        QString quoted = QStringLiteral("\"");
        for (QChar c : text) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        text = quoted + QLatin1Char('"');
    }
    // String values escape backslashes and control characters once more.
    QString value;
    for (QChar c : text) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

QString unescapeStringValue(const QString& value)
{
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        QChar c = value[i];
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            QChar next = value[++i];
            if (next == QLatin1Char('s'))
                text += QLatin1Char(' ');
            else if (next == QLatin1Char('n'))
                text += QLatin1Char('\n');
            else if (next == QLatin1Char('t'))
                text += QLatin1Char('\t');
            else if (next == QLatin1Char('r'))
                text += QLatin1Char('\r');
            else
                text += next;
        } else {
            text += c;
        }
    }
    return text;
}

// The program of an Exec line: its first argument, unquoted.
QString execProgram(const QString& execValue)
{
    const QString line = unescapeStringValue(execValue).trimmed();
    QString program;
    if (line.startsWith(QLatin1Char('"'))) {
        for (qsizetype i = 1; i < line.size(); ++i) {
            QChar c = line[i];
            if (c == QLatin1Char('\\') && i + 1 < line.size()) {
                program += line[++i];
            } else if (c == QLatin1Char('"')) {
                break;
            } else {
                program += c;
            }
        }
    } else {
        program = line.section(QLatin1Char(' '), 0, 0);
    }
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return program;
}

struct DesktopEntryKeys {
    QString exec;
    bool hidden = false;
    bool autostartDisabled = false;
};

// The keys of the [Desktop Entry] group that decide the status; nothing when unreadable.
std::optional<DesktopEntryKeys> readEntry(const QString& path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    DesktopEntryKeys keys;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Exec"))
            keys.exec = value;
        else if (key == QLatin1String("Hidden"))
            keys.hidden = value == QLatin1String("true");
        else if (key == QLatin1String("X-GNOME-Autostart-enabled"))
            keys.autostartDisabled = value == QLatin1String("false");
    }
    return keys;
}

bool isRunnable(const QString& program)
{
    if (program.isEmpty())
        return false;
    if (!program.contains(QLatin1Char('/')))
        return !QStandardPaths::findExecutable(program).isEmpty();
    const QFileInfo info(program);
    return info.isFile() && info.isExecutable();
}

class XdgAutostartLoginItem final : public LoginItem {
public:
    XdgAutostartLoginItem(QString entryPath, QString executable)
        : m_entryPath(std::move(entryPath))
        , m_executable(std::move(executable))
    {
    }

    LoginItemStatus status() const override
    {
        if (!QFileInfo::exists(m_entryPath))
            return isRunnable(m_executable) ? LoginItemStatus::notRegistered : LoginItemStatus::notFound;
        const auto entry = readEntry(m_entryPath);
        if (!entry || !isRunnable(execProgram(entry->exec)))
            return LoginItemStatus::notFound;
        if (entry->hidden || entry->autostartDisabled)
            return LoginItemStatus::requiresApproval;
        return LoginItemStatus::enabled;
    }

    void registerItem() override
    {
        if (!isRunnable(m_executable))
            throw LoginItemError(QStringLiteral("The application could not be found at ") + m_executable);
        const QString folder = QFileInfo(m_entryPath).absolutePath();
        if (!QDir().mkpath(folder))
            throw LoginItemError(QStringLiteral("The folder ") + folder + QStringLiteral(" could not be created"));
        QSaveFile file(m_entryPath);
        if (!file.open(QIODevice::WriteOnly))
            throw LoginItemError(file.errorString());
        const QString entry = QStringLiteral("[Desktop Entry]\n"
                                             "Type=Application\n"
                                             "Name=Tolvane\n"
                                             "Comment=Push-to-talk dictation\n"
                                             "Exec=")
            + execArgument(m_executable)
            + QStringLiteral("\n"
                             "Icon=tolvane\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n");
        file.write(entry.toUtf8());
        if (!file.commit())
            throw LoginItemError(file.errorString());
    }

    void unregisterItem() override
    {
        if (!QFileInfo::exists(m_entryPath))
            return;
        QFile file(m_entryPath);
        if (!file.remove())
            throw LoginItemError(
                QStringLiteral("Could not remove ") + m_entryPath + QStringLiteral(": ") + file.errorString());
    }

private:
    const QString m_entryPath;
    const QString m_executable;
};

} // namespace

std::unique_ptr<LoginItem> createXdgAutostartLoginItem(QString entryPath, QString executable)
{
    return std::make_unique<XdgAutostartLoginItem>(std::move(entryPath), std::move(executable));
}

QString defaultAutostartEntryPath()
{
    // Qt's generic config location honours XDG_CONFIG_HOME and falls back to ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/tolvane.desktop");
}

std::unique_ptr<LoginItem> createDesktopLoginItem()
{
    return createXdgAutostartLoginItem(defaultAutostartEntryPath(), QCoreApplication::applicationFilePath());
}

} // namespace tolvane
