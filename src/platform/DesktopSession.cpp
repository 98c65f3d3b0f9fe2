#include "platform/DesktopSession.h"

#include "core/PreferencesStore.h"
#include "platform/EvdevKeyMonitor.h"
#include "platform/ModifierKeys.h"
#include "platform/WaylandClipboard.h"
#include "platform/X11KeyMonitor.h"
#include "platform/wayland/WaylandConnection.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>

#include <unistd.h>

namespace tolvane {

bool isWaylandSession()
{
    const QString declared = qEnvironmentVariable("XDG_SESSION_TYPE").toLower();
    if (declared == QLatin1String("wayland"))
        return true;
    if (declared == QLatin1String("x11"))
        return false;
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QString sessionTypeText()
{
    const bool hasX = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (isWaylandSession())
        return hasX ? QStringLiteral("Wayland (XWayland)") : QStringLiteral("Wayland");
    return hasX ? QStringLiteral("X11") : QStringLiteral("Unknown");
}

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");

bool portalReachable(const QDBusConnection& bus)
{
    const QDBusConnectionInterface* daemon = bus.interface();
    if (!daemon)
        return false;
    if (daemon->isServiceRegistered(portalService))
        return true;
    const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(portalService);
}

// The interface's version property; 0 when the portal has no backend for it. The portal
// answers from memory, so the wait is a local round trip (bounded for a portal still starting).
uint portalInterfaceVersion(const QDBusConnection& bus, const QString& interface)
{
    QDBusMessage get = QDBusMessage::createMethodCall(portalService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({interface, QStringLiteral("version")});
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

} // namespace

SessionFacts probeSessionFacts(ProbeScope scope)
{
    SessionFacts facts;
    facts.wayland = isWaylandSession();
    facts.xDisplay = !qEnvironmentVariableIsEmpty("DISPLAY");
    facts.qtOnX11 = QGuiApplication::platformName() == QLatin1String("xcb");
    facts.desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const QString swaySocket = qEnvironmentVariable("SWAYSOCK");
    facts.swaySocket = !swaySocket.isEmpty() && QFileInfo(swaySocket).exists();
    facts.hyprland = !qEnvironmentVariableIsEmpty("HYPRLAND_INSTANCE_SIGNATURE");
    if (facts.wayland && scope.compositor) {
        if (auto connection = WaylandConnection::open()) {
            for (const WaylandConnection::Global& global : connection->globals())
                facts.waylandGlobals.insert(global.interface);
        }
    }
    if (facts.wayland && scope.portals) {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected() && portalReachable(bus)) {
            facts.globalShortcutsPortal = portalInterfaceVersion(bus, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"));
            facts.remoteDesktopPortal = portalInterfaceVersion(bus, QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
        }
    }
    if (scope.keys) {
        const PreferencesStore& preferences = PreferencesStore::standard();
        if (!facts.wayland && facts.xDisplay)
            facts.xinput2 = X11ModifierEventSource::serverHasXInput2();
        facts.evdevReadable = EvdevModifierEventSource::anyReadableKeyboard(dictationKeyFromPreferences(preferences));
        facts.evdevChosen = preferences.boolValue(useEvdevKeysPreference).value_or(false);
    }
    facts.uinputWritable = ::access("/dev/uinput", W_OK) == 0;
    facts.wlClipboardTools = waylandClipboardToolsInstalled();
    return facts;
}

DesktopRoutes chooseRoutes(const SessionFacts& facts)
{
    DesktopRoutes routes;
    const auto offers = [&](const char* interface) { return facts.waylandGlobals.contains(QLatin1String(interface)); };
    if (!facts.wayland) {
        routes.keys = facts.xinput2 ? KeyRoute::x11XInput2 : facts.evdevReadable ? KeyRoute::evdev : KeyRoute::none;
        routes.paste = facts.xDisplay ? PasteRoute::xtest : PasteRoute::none;
        routes.clipboard = ClipboardRoute::qt;
        routes.indicator = IndicatorRoute::qtWindow;
        return routes;
    }
    // Keys: the compositor's own bindings first; evdev when the user chose it (true hold-to-talk
    // where the desktop offers only a toggle) or when nothing else is there for a member of the
    // `input` group.
    if (facts.evdevChosen && facts.evdevReadable)
        routes.keys = KeyRoute::evdev;
    else if (facts.swaySocket)
        routes.keys = KeyRoute::swayIpc;
    else if (facts.globalShortcutsPortal > 0)
        routes.keys = KeyRoute::globalShortcutsPortal;
    else if (facts.evdevReadable)
        routes.keys = KeyRoute::evdev;

    // The desktops whose portal presses keys (GNOME, KDE) offer no virtual keyboard to clients.
    if (facts.remoteDesktopPortal > 0)
        routes.paste = PasteRoute::remoteDesktopPortal;
    else if (offers("zwp_virtual_keyboard_manager_v1"))
        routes.paste = PasteRoute::virtualKeyboard;
    else if (facts.uinputWritable)
        routes.paste = PasteRoute::uinput;
    else if (facts.xDisplay)
        routes.paste = PasteRoute::xwaylandXTest; // reaches X clients only

    if (offers("ext_data_control_manager_v1"))
        routes.clipboard = ClipboardRoute::extDataControl;
    else if (offers("zwlr_data_control_manager_v1"))
        routes.clipboard = ClipboardRoute::wlrDataControl;
    else if (facts.wlClipboardTools)
        routes.clipboard = ClipboardRoute::wlClipboardTools;
    else
        routes.clipboard = ClipboardRoute::none;

    // A Qt window drawn natively on Wayland takes the focus (on sway), so it never shows.
    if (offers("zwlr_layer_shell_v1"))
        routes.indicator = IndicatorRoute::layerShell;
    else if (facts.qtOnX11)
        routes.indicator = IndicatorRoute::xwaylandWindow;
    else
        routes.indicator = IndicatorRoute::trayOnly;
    return routes;
}

DesktopRoutes currentDesktopRoutes() { return chooseRoutes(probeSessionFacts()); }

QString routeName(KeyRoute route)
{
    switch (route) {
    case KeyRoute::x11XInput2:
        return QStringLiteral("X11 XInput2");
    case KeyRoute::swayIpc:
        return QStringLiteral("sway IPC bindings");
    case KeyRoute::globalShortcutsPortal:
        return QStringLiteral("GlobalShortcuts portal");
    case KeyRoute::evdev:
        return QStringLiteral("evdev");
    case KeyRoute::none:
        break;
    }
    return QStringLiteral("none");
}

QString routeName(PasteRoute route)
{
    switch (route) {
    case PasteRoute::xtest:
        return QStringLiteral("XTest");
    case PasteRoute::remoteDesktopPortal:
        return QStringLiteral("RemoteDesktop portal");
    case PasteRoute::virtualKeyboard:
        return QStringLiteral("virtual keyboard");
    case PasteRoute::uinput:
        return QStringLiteral("uinput");
    case PasteRoute::xwaylandXTest:
        return QStringLiteral("XTest (XWayland windows only)");
    case PasteRoute::none:
        break;
    }
    return QStringLiteral("none");
}

QString routeName(ClipboardRoute route)
{
    switch (route) {
    case ClipboardRoute::qt:
        return QStringLiteral("Qt");
    case ClipboardRoute::extDataControl:
        return QStringLiteral("data-control (ext)");
    case ClipboardRoute::wlrDataControl:
        return QStringLiteral("data-control (wlr)");
    case ClipboardRoute::wlClipboardTools:
        return QStringLiteral("wl-clipboard");
    case ClipboardRoute::none:
        break;
    }
    return QStringLiteral("none");
}

QString routeName(IndicatorRoute route)
{
    switch (route) {
    case IndicatorRoute::qtWindow:
        return QStringLiteral("window");
    case IndicatorRoute::layerShell:
        return QStringLiteral("layer-shell");
    case IndicatorRoute::xwaylandWindow:
        return QStringLiteral("XWayland window");
    case IndicatorRoute::trayOnly:
        break;
    }
    return QStringLiteral("tray only");
}

QString keysMissingAdvice(const SessionFacts& facts)
{
    if (!facts.wayland)
        return QStringLiteral("Add yourself to the \"input\" group (sudo usermod -aG input $USER), then log out and in again.");
    if (desktopName(facts).contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
        return QStringLiteral("GNOME before 48 lets no app see a held key: in Tolvane's Settings → General, add the GNOME "
                              "shortcut that starts and stops dictation.");
    return QStringLiteral("This Wayland desktop offers Tolvane no key bindings (no GlobalShortcuts portal): add yourself to "
                          "the \"input\" group (sudo usermod -aG input $USER) and log in again.");
}

QString pasteRouteAdvice(PasteRoute route)
{
    switch (route) {
    case PasteRoute::none:
        return QStringLiteral("Tolvane cannot press keys here: the text stays on the clipboard; paste it with Ctrl+V.");
    case PasteRoute::xwaylandXTest:
        return QStringLiteral("Only XWayland windows get the text pasted; in others paste it with Ctrl+V.");
    default:
        return {};
    }
}

QString clipboardRouteAdvice(ClipboardRoute route)
{
    if (route != ClipboardRoute::none)
        return {};
    return QStringLiteral("The clipboard cannot be set from the background on this desktop: install wl-clipboard.");
}

QString indicatorRouteAdvice(IndicatorRoute route)
{
    if (route != IndicatorRoute::trayOnly)
        return {};
    return QStringLiteral("This desktop shows no recording indicator; the tray icon shows the state.");
}

QString desktopName(const SessionFacts& facts)
{
    // XDG_CURRENT_DESKTOP lists the desktop first, then what it is compatible with ("ubuntu:GNOME").
    const QStringList names = facts.desktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return names.isEmpty() ? QString() : names.last();
}

RouteDescriptions describeRoutes(const DesktopRoutes& routes, const SessionFacts& facts)
{
    const auto describe = [](const QString& name, const QString& advice) {
        return advice.isEmpty() ? name : name + QStringLiteral(" — ") + advice;
    };
    QString keys = routeName(routes.keys);
    if (routes.keys == KeyRoute::globalShortcutsPortal && !desktopName(facts).isEmpty())
        keys += QStringLiteral(" (") + desktopName(facts) + QLatin1Char(')');
    return {
        describe(keys, routes.keys == KeyRoute::none ? keysMissingAdvice(facts) : QString()),
        describe(routeName(routes.paste), pasteRouteAdvice(routes.paste)),
        describe(routeName(routes.clipboard), clipboardRouteAdvice(routes.clipboard)),
        describe(routeName(routes.indicator), indicatorRouteAdvice(routes.indicator)),
    };
}

} // namespace tolvane
