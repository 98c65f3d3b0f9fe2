#include "support/TestPortal.h"

#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

const QString backendName = QStringLiteral("org.freedesktop.impl.portal.desktop.tolvanetest");

bool nameOnBus(const QString& name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

} // namespace

TestPortal::TestPortal()
{
    if (!m_dir.isValid())
        return;
    QFile portalFile(m_dir.filePath(desktop + QStringLiteral(".portal")));
    if (!portalFile.open(QIODevice::WriteOnly))
        return;
    portalFile.write("[portal]\nDBusName=" + backendName.toUtf8()
                     + "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;\n"
                       "UseIn=" + desktop.toUtf8() + "\n");
    portalFile.close();

    m_backend.setProcessChannelMode(QProcess::MergedChannels);
    m_backend.start(QStringLiteral(PORTAL_BACKEND_PATH), {backendName, m_dir.filePath(QStringLiteral("calls.jsonl"))});
    if (!waitUntil([&] { return nameOnBus(backendName); }, 10s))
        return;

    // Debian's frontend lives outside PATH.
    const QString frontend = QStandardPaths::findExecutable(
        QStringLiteral("xdg-desktop-portal"), {QStringLiteral("/usr/libexec"), QStringLiteral("/usr/lib/xdg-desktop-portal")});
    if (frontend.isEmpty())
        return;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), m_dir.path());
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
    m_frontend.setProcessEnvironment(environment);
    m_frontend.setProcessChannelMode(QProcess::MergedChannels);
    m_frontend.start(frontend, {QStringLiteral("--replace")});
    m_running = waitUntil([] { return nameOnBus(QStringLiteral("org.freedesktop.portal.Desktop")); }, 10s);
}

TestPortal::~TestPortal()
{
    stop(m_frontend);
    stop(m_backend);
}

QString TestPortal::log() const
{
    return QString::fromLocal8Bit(const_cast<QProcess&>(m_frontend).readAllStandardOutput()
                                  + const_cast<QProcess&>(m_backend).readAllStandardOutput());
}

QList<QJsonObject> TestPortal::calls(const QString& name) const
{
    QList<QJsonObject> calls;
    QFile file(m_dir.filePath(QStringLiteral("calls.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject call = QJsonDocument::fromJson(line).object();
        if (!call.isEmpty() && (name.isEmpty() || call.value(QStringLiteral("call")).toString() == name))
            calls.append(call);
    }
    return calls;
}

bool TestPortal::press(const QString& shortcutId) { return control("Press", shortcutId); }
bool TestPortal::release(const QString& shortcutId) { return control("Release", shortcutId); }
bool TestPortal::refuseKeyboard() { return control("RefuseKeyboard", true); }

bool TestPortal::control(const char* method, const QVariant& argument)
{
    QDBusMessage call = QDBusMessage::createMethodCall(backendName, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.tolvane.TestPortal"), QString::fromLatin1(method));
    call.setArguments({argument});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return false;
    // Press and Release answer whether a session exists; RefuseKeyboard answers nothing.
    return reply.arguments().isEmpty() || reply.arguments().constFirst().toBool();
}

} // namespace tolvane::test
