#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace tolvane::portal {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString desktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString globalShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
inline const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
// The app id of our desktop entry (tolvane.desktop), told to portals that ask the host app to register.
inline const QString appId = QStringLiteral("tolvane");

// A shortcut as the GlobalShortcuts portal carries it: (sa{sv}).
struct Shortcut {
    QString id;
    QVariantMap properties; // "description", "preferred_trigger"; answers add "trigger_description"
};
using Shortcuts = QList<Shortcut>;
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut);
// Registers the D-Bus types above; safe to call more than once.
void registerTypes();
// The session an answer to CreateSession names (a string in the interface, an object path in
// some versions).
QString sessionHandleIn(const QVariantMap& results);
// The shortcuts in an answer's "shortcuts" entry.
Shortcuts shortcutsIn(const QVariantMap& results);

// How a portal request ended: 0 success, 1 cancelled by the user, 2 other; `error` names a
// D-Bus error of the call itself.
struct Response {
    uint code = 2;
    QVariantMap results;
    QString error;
    bool succeeded() const { return code == 0; }
    QString describe() const;
};

// Calls a portal method that answers through a Request object, asynchronously: the last
// argument must be the options map, which gets our handle_token. `done` runs once, on the
// thread of `context`, unless `context` is gone by then.
void request(const QDBusConnection& bus, const QString& interface, const QString& method, QVariantList arguments,
             QObject* context, std::function<void(const Response&)> done);

// Tells a portal (1.19 and newer) the app id of our desktop entry before the first request,
// then runs `next` whatever the answer (older portals take the id from the desktop entry of the
// launching scope).
void registerApp(const QDBusConnection& bus, QObject* context, std::function<void()> next);

// Ends a portal session, without waiting for the answer.
void closeSession(const QDBusConnection& bus, const QString& sessionHandle);

} // namespace tolvane::portal

Q_DECLARE_METATYPE(tolvane::portal::Shortcut)
