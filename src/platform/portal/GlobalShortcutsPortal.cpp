#include "platform/portal/GlobalShortcutsPortal.h"

#include "core/Logger.h"
#include "platform/portal/PortalRequest.h"
#include "platform/sway/SwayKeyBindings.h"

#include <QDBusObjectPath>
#include <QDBusMessage>

namespace tolvane {
namespace {

const LogHandle& keyboardLog() { return Logger::shared().keyboardLogger; }

} // namespace

std::unique_ptr<GlobalShortcutsPortal> GlobalShortcutsPortal::start(ModifierKey dictationKey, const QDBusConnection& bus)
{
    portal::registerTypes();
    std::unique_ptr<GlobalShortcutsPortal> source(new GlobalShortcutsPortal(bus, dictationKey));
    GlobalShortcutsPortal* self = source.get();
    portal::registerApp(bus, self, [self] { self->createSession(); });
    return source;
}

GlobalShortcutsPortal::GlobalShortcutsPortal(QDBusConnection bus, ModifierKey key) : m_bus(std::move(bus)), m_key(key)
{
    for (const char* name : {"Activated", "Deactivated", "ShortcutsChanged"}) {
        if (!m_bus.connect(portal::service, portal::desktopPath, portal::globalShortcutsInterface, QString::fromLatin1(name),
                           this, SLOT(onPortalSignal(QDBusMessage))))
            keyboardLog().error(QStringLiteral("❌ Cannot listen to the GlobalShortcuts portal's ") + QLatin1String(name));
    }
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() { portal::closeSession(m_bus, m_session); }

QString GlobalShortcutsPortal::preferredTrigger(ModifierKey key)
{
    // Fn has no keysym; the desktop's dialog asks the user for another key.
    return SwayKeyBindings::keySymbol(key).value_or(QString());
}

QVariant GlobalShortcutsPortal::shortcutsArgument() const
{
    QVariantMap properties{{QStringLiteral("description"), QStringLiteral("Hold to dictate")}};
    const QString trigger = preferredTrigger(m_key);
    if (!trigger.isEmpty())
        properties.insert(QStringLiteral("preferred_trigger"), trigger);
    return QVariant::fromValue(portal::Shortcuts{{shortcutId, properties}});
}

void GlobalShortcutsPortal::createSession()
{
    // The shortcuts go in here too: the first version of the interface (KDE Plasma 5.27) binds them at creation.
    const QVariantMap options{{QStringLiteral("session_handle_token"), sessionToken},
                              {QStringLiteral("shortcuts"), shortcutsArgument()}};
    portal::request(m_bus, portal::globalShortcutsInterface, QStringLiteral("CreateSession"), {options}, this,
                    [this](const portal::Response& response) {
                        if (!response.succeeded()) {
                            keyboardLog().error(QStringLiteral("❌ GlobalShortcuts portal session: ") + response.describe());
                            return;
                        }
                        m_session = portal::sessionHandleIn(response.results);
                        bindShortcuts();
                    });
}

void GlobalShortcutsPortal::bindShortcuts()
{
    const QVariantList arguments{QVariant::fromValue(QDBusObjectPath(m_session)), shortcutsArgument(), QString(), QVariantMap()};
    portal::request(m_bus, portal::globalShortcutsInterface, QStringLiteral("BindShortcuts"), arguments, this,
                    [this](const portal::Response& response) {
                        if (!response.succeeded()) {
                            keyboardLog().error(QStringLiteral("❌ GlobalShortcuts portal binding: ") + response.describe());
                            return;
                        }
                        takeTrigger(response.results);
                        keyboardLog().info(QStringLiteral("⌨️ Dictation key bound by the desktop: ")
                                           + (m_trigger.isEmpty() ? QStringLiteral("(not yet chosen)") : m_trigger));
                    });
}

void GlobalShortcutsPortal::takeTrigger(const QVariantMap& results)
{
    for (const portal::Shortcut& shortcut : portal::shortcutsIn(results)) {
        if (shortcut.id != shortcutId)
            continue;
        const QString trigger = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
        if (trigger != m_trigger) {
            m_trigger = trigger;
            emit boundTriggerChanged(m_trigger);
        }
    }
}

void GlobalShortcutsPortal::onPortalSignal(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || m_session.isEmpty() || arguments[0].value<QDBusObjectPath>().path() != m_session)
        return;
    if (message.member() == QLatin1String("ShortcutsChanged")) {
        takeTrigger({{QStringLiteral("shortcuts"), arguments[1]}});
        return;
    }
    if (arguments[1].toString() != shortcutId)
        return;
    if (message.member() == QLatin1String("Activated"))
        setPressed(true);
    else if (message.member() == QLatin1String("Deactivated"))
        setPressed(false);
}

void GlobalShortcutsPortal::setPressed(bool pressed)
{
    // A desktop may repeat Activated while the key is held.
    if (pressed == m_pressed)
        return;
    m_pressed = pressed;
    emit flagsChanged(pressed ? ModifierFlag::fn : 0);
}

} // namespace tolvane
