#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace tolvane {

// How each of the four desktop facilities is provided in this session.
enum class KeyRoute { none, x11XInput2, swayIpc, globalShortcutsPortal, evdev };
enum class PasteRoute { none, xtest, remoteDesktopPortal, virtualKeyboard, uinput, xwaylandXTest };
enum class ClipboardRoute { qt, extDataControl, wlrDataControl, wlClipboardTools, none };
enum class IndicatorRoute { qtWindow, layerShell, xwaylandWindow, trayOnly };

// What the running session offers, as looked at once.
struct SessionFacts {
    bool wayland = false;        // a Wayland session (else X11, or no desktop)
    bool xDisplay = false;       // DISPLAY is set: the desktop's X server, or XWayland
    bool qtOnX11 = false;        // Qt draws our windows through X11 (its "xcb" platform)
    QString desktop;             // XDG_CURRENT_DESKTOP, e.g. "GNOME", "KDE", "sway"
    bool swaySocket = false;     // SWAYSOCK names a socket
    bool hyprland = false;       // HYPRLAND_INSTANCE_SIGNATURE is set
    QSet<QString> waylandGlobals; // interfaces the compositor advertises to us
    bool xinput2 = false;        // the X11 session's server has XInput2
    uint globalShortcutsPortal = 0; // the portal interfaces' versions, 0 where the desktop has none
    uint remoteDesktopPortal = 0;
    bool evdevReadable = false;  // some keyboard under /dev/input can be read (the `input` group)
    bool evdevChosen = false;    // the user chose evdev for the keys (the "useEvdevKeys" preference)
    bool uinputWritable = false;
    bool wlClipboardTools = false; // wl-copy and wl-paste are installed
};

// The preference by which the user opts into evdev for the keys on Wayland, where the
// desktop's own route is used otherwise.
inline const QString useEvdevKeysPreference = QStringLiteral("useEvdevKeys");

struct DesktopRoutes {
    KeyRoute keys = KeyRoute::none;
    PasteRoute paste = PasteRoute::none;
    ClipboardRoute clipboard = ClipboardRoute::qt;
    IndicatorRoute indicator = IndicatorRoute::qtWindow;
};

// The one rule for "this is a Wayland session": the declared session type wins; without one,
// a reachable compositor (WAYLAND_DISPLAY) makes it Wayland even when XWayland sets DISPLAY.
bool isWaylandSession();
// "Wayland", "Wayland (XWayland)", "X11" or "Unknown".
QString sessionTypeText();

// What a probe looks at besides the environment: the compositor's globals (one short round
// trip; the key route does not depend on them) and what the key route needs, the X server's
// XInput2 and the input devices that could carry the chosen dictation key (the preferences
// and Xlib are main-thread matters).
struct ProbeScope {
    bool compositor = true;
    bool keys = true;
    bool portals = true; // the portal's interfaces (a D-Bus round trip when the portal runs)
};
SessionFacts probeSessionFacts(ProbeScope scope = {});
// The route of each facility, preferring the desktop's own interfaces over device access.
DesktopRoutes chooseRoutes(const SessionFacts& facts);
// Probes and chooses; every adapter factory and the diagnostics ask here.
DesktopRoutes currentDesktopRoutes();

// The desktop a portal route belongs to, for names such as "GlobalShortcuts portal (KDE)".
QString desktopName(const SessionFacts& facts);
// Names for diagnostics and settings, e.g. "sway IPC bindings", "virtual keyboard".
QString routeName(KeyRoute route);
QString routeName(PasteRoute route);
QString routeName(ClipboardRoute route);
QString routeName(IndicatorRoute route);

// What the user can do so that Tolvane sees the keys on this desktop.
QString keysMissingAdvice(const SessionFacts& facts);
// The one thing the user can do for a facility whose route is missing or weak (empty otherwise).
QString pasteRouteAdvice(PasteRoute route);
QString clipboardRouteAdvice(ClipboardRoute route);
QString indicatorRouteAdvice(IndicatorRoute route);

// Each route's name followed by the one thing to do when it is missing or weak, e.g.
// "virtual keyboard", "none — Tolvane cannot press keys here: …".
struct RouteDescriptions {
    QString keys, paste, clipboard, indicator;
};
RouteDescriptions describeRoutes(const DesktopRoutes& routes, const SessionFacts& facts);

} // namespace tolvane
