#include "platform/portal/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QUuid>

namespace tolvane::portal {

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<Shortcuts>();
}

QString sessionHandleIn(const QVariantMap& results)
{
    const QVariant value = results.value(QStringLiteral("session_handle"));
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

Shortcuts shortcutsIn(const QVariantMap& results)
{
    const QVariant value = results.value(QStringLiteral("shortcuts"));
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<Shortcuts>(value.value<QDBusArgument>());
    return value.value<Shortcuts>();
}

QString Response::describe() const
{
    if (!error.isEmpty())
        return error;
    switch (code) {
    case 0:
        return QStringLiteral("done");
    case 1:
        return QStringLiteral("cancelled");
    default:
        return QStringLiteral("refused");
    }
}

namespace {

// Receives the Response signal of one Request object, then goes.
class ResponseListener final : public QObject {
    Q_OBJECT
public:
    ResponseListener(QDBusConnection bus, QString path, std::function<void(const Response&)> done)
        : m_bus(std::move(bus)), m_path(std::move(path)), m_done(std::move(done))
    {
    }
    bool listen()
    {
        return m_bus.connect(service, m_path, QStringLiteral("org.freedesktop.portal.Request"),
                             QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    }
    void finish(const Response& response)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_bus.disconnect(service, m_path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
                         this, SLOT(onResponse(uint, QVariantMap)));
        if (m_done)
            m_done(response);
        deleteLater();
    }

public slots:
    void onResponse(uint code, const QVariantMap& results) { finish({code, results, {}}); }

private:
    QDBusConnection m_bus;
    QString m_path;
    std::function<void(const Response&)> m_done;
    bool m_finished = false;
};

// The Request path the portal will use for `token`: the sender's unique name without its
// colon and with dots as underscores.
QString requestPath(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return desktopPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

} // namespace

void request(const QDBusConnection& bus, const QString& interface, const QString& method, QVariantList arguments,
             QObject* context, std::function<void(const Response&)> done)
{
    const QString token = QStringLiteral("tolvane_") + QUuid::createUuid().toString(QUuid::Id128);
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments << options;

    // Listening before calling: the answer may come before the call's reply.
    auto* listener = new ResponseListener(bus, requestPath(bus, token), [context = QPointer<QObject>(context),
                                                                          done = std::move(done)](const Response& r) {
        if (context)
            done(r);
    });
    listener->moveToThread(context->thread());
    if (!listener->listen()) {
        listener->finish({2, {}, QStringLiteral("cannot listen to the portal's answer")});
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, interface, method);
    call.setArguments(arguments);
    // The portal waits for the user (a dialog) before it answers through the Request.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 30 * 60 * 1000), listener);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, listener, [listener](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError())
            listener->finish({2, {}, w->error().name() + QStringLiteral(": ") + w->error().message()});
    });
}

void registerApp(const QDBusConnection& bus, QObject* context, std::function<void()> next)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, QStringLiteral("org.freedesktop.host.portal.Registry"),
                                                       QStringLiteral("Register"));
    call.setArguments({appId, QVariantMap()});
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [next = std::move(next)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        next();
    });
}

void closeSession(const QDBusConnection& bus, const QString& sessionHandle)
{
    if (sessionHandle.isEmpty())
        return;
    bus.asyncCall(QDBusMessage::createMethodCall(service, sessionHandle, QStringLiteral("org.freedesktop.portal.Session"),
                                                 QStringLiteral("Close")));
}

} // namespace tolvane::portal

#include "PortalRequest.moc"
