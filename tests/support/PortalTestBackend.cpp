// A portal backend for the tests, loaded by the real xdg-desktop-portal frontend: it implements
// org.freedesktop.impl.portal.GlobalShortcuts and org.freedesktop.impl.portal.RemoteDesktop,
// grants every request, and writes each call it gets to the file named by its argument as one
// JSON object per line. Its own interface, org.tolvane.TestPortal, lets a test press and
// release the bound shortcut (Activated, Deactivated) as the desktop would, and have the user
// refuse the keyboard (RemoteDesktop's Start answers "cancelled").
//   tolvane_test_portal_backend BUS_NAME RECORD_FILE
#include "platform/portal/PortalRequest.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace tolvane;

namespace {

class Recorder {
public:
    explicit Recorder(const QString& path) : m_file(path) { m_file.open(QIODevice::WriteOnly | QIODevice::Append); }
    void record(const QString& call, QJsonObject fields)
    {
        fields.insert(QStringLiteral("call"), call);
        m_file.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
        m_file.flush();
    }

private:
    QFile m_file;
};

QJsonArray shortcutsJson(const portal::Shortcuts& shortcuts)
{
    QJsonArray array;
    for (const portal::Shortcut& shortcut : shortcuts)
        array.append(QJsonObject{{QStringLiteral("id"), shortcut.id},
                                 {QStringLiteral("preferred_trigger"),
                                  shortcut.properties.value(QStringLiteral("preferred_trigger")).toString()}});
    return array;
}

QJsonObject optionsJson(const QVariantMap& options)
{
    QJsonObject object;
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (it.key() == QLatin1String("shortcuts"))
            object.insert(it.key(), shortcutsJson(portal::shortcutsIn(options)));
        else
            object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    }
    return object;
}

class GlobalShortcutsBackend final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    GlobalShortcutsBackend(QObject* parent, Recorder& recorder) : QDBusAbstractAdaptor(parent), m_recorder(recorder) {}
    uint version() const { return 1; }
    QDBusObjectPath lastSession() const { return m_session; }

    void emitActivated(const QString& id, bool down)
    {
        const qulonglong now = QDateTime::currentMSecsSinceEpoch();
        if (down)
            emit Activated(m_session, id, now, {});
        else
            emit Deactivated(m_session, id, now, {});
    }

public slots:
    uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString& appId,
                       const QVariantMap& options, QVariantMap& results)
    {
        m_session = session;
        m_recorder.record(QStringLiteral("GlobalShortcuts.CreateSession"),
                          {{QStringLiteral("session"), session.path()},
                           {QStringLiteral("app_id"), appId},
                           {QStringLiteral("options"), optionsJson(options)}});
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(portal::Shortcuts{}));
        return 0;
    }

    uint BindShortcuts(const QDBusObjectPath&, const QDBusObjectPath& session, const QList<tolvane::portal::Shortcut>& shortcuts,
                       const QString&, const QVariantMap&, QVariantMap& results)
    {
        m_recorder.record(QStringLiteral("GlobalShortcuts.BindShortcuts"),
                          {{QStringLiteral("session"), session.path()}, {QStringLiteral("shortcuts"), shortcutsJson(shortcuts)}});
        // Binds each to its preferred trigger, described the way a desktop shows it.
        portal::Shortcuts bound;
        for (const portal::Shortcut& shortcut : shortcuts) {
            QVariantMap properties = shortcut.properties;
            properties.insert(QStringLiteral("trigger_description"),
                              QStringLiteral("Press ") + shortcut.properties.value(QStringLiteral("preferred_trigger")).toString());
            bound.append({shortcut.id, properties});
        }
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(bound));
        return 0;
    }

    uint ListShortcuts(const QDBusObjectPath&, const QDBusObjectPath&, QVariantMap& results)
    {
        results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(portal::Shortcuts{}));
        return 0;
    }

signals:
    void Activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);
    void Deactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);

private:
    Recorder& m_recorder;
    QDBusObjectPath m_session;
};

class RemoteDesktopBackend final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)
public:
    RemoteDesktopBackend(QObject* parent, Recorder& recorder) : QDBusAbstractAdaptor(parent), m_recorder(recorder) {}
    uint availableDeviceTypes() const { return 1 | 2; } // keyboard, pointer
    uint version() const { return 1; }

public slots:
    uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString& appId, const QVariantMap& options,
                       QVariantMap&)
    {
        m_recorder.record(QStringLiteral("RemoteDesktop.CreateSession"),
                          {{QStringLiteral("session"), session.path()},
                           {QStringLiteral("app_id"), appId},
                           {QStringLiteral("options"), optionsJson(options)}});
        return 0;
    }

    uint SelectDevices(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QVariantMap& options,
                       QVariantMap&)
    {
        m_devices = options.value(QStringLiteral("types"), 3u).toUInt();
        m_recorder.record(QStringLiteral("RemoteDesktop.SelectDevices"),
                          {{QStringLiteral("session"), session.path()}, {QStringLiteral("options"), optionsJson(options)}});
        return 0;
    }

    void setRefusing(bool refusing) { m_refusing = refusing; }

    uint Start(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QString&, const QVariantMap&,
               QVariantMap& results)
    {
        m_recorder.record(QStringLiteral("RemoteDesktop.Start"), {{QStringLiteral("session"), session.path()}});
        if (m_refusing)
            return 1; // the user cancelled the dialog
        results.insert(QStringLiteral("devices"), m_devices);
        return 0;
    }

    void NotifyKeyboardKeycode(const QDBusObjectPath& session, const QVariantMap&, int keycode, uint state)
    {
        m_recorder.record(QStringLiteral("RemoteDesktop.NotifyKeyboardKeycode"),
                          {{QStringLiteral("session"), session.path()},
                           {QStringLiteral("keycode"), keycode},
                           {QStringLiteral("state"), int(state)}});
    }

private:
    Recorder& m_recorder;
    uint m_devices = 3;
    bool m_refusing = false;
};

// What a test does as the user at the desktop.
class TestControl final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tolvane.TestPortal")
public:
    TestControl(QObject* parent, GlobalShortcutsBackend& shortcuts, RemoteDesktopBackend& remoteDesktop)
        : QDBusAbstractAdaptor(parent), m_shortcuts(shortcuts), m_remoteDesktop(remoteDesktop)
    {
    }

public slots:
    void RefuseKeyboard(bool refuse) { m_remoteDesktop.setRefusing(refuse); }
    // False before any session exists.
    bool Press(const QString& id) { return trigger(id, true); }
    bool Release(const QString& id) { return trigger(id, false); }

private:
    bool trigger(const QString& id, bool down)
    {
        if (m_shortcuts.lastSession().path().isEmpty())
            return false;
        m_shortcuts.emitActivated(id, down);
        return true;
    }
    GlobalShortcutsBackend& m_shortcuts;
    RemoteDesktopBackend& m_remoteDesktop;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: tolvane_test_portal_backend BUS_NAME RECORD_FILE\n", stderr);
        return 2;
    }
    portal::registerTypes();
    Recorder recorder(QString::fromLocal8Bit(argv[2]));
    QObject desktop;
    auto* shortcuts = new GlobalShortcutsBackend(&desktop, recorder);
    auto* remoteDesktop = new RemoteDesktopBackend(&desktop, recorder);
    new TestControl(&desktop, *shortcuts, *remoteDesktop);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &desktop,
                            QDBusConnection::ExportAdaptors)
        || !bus.registerService(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot serve on the session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return app.exec();
}

#include "PortalTestBackend.moc"
