// The one place that looks at the session and picks a route for keys, paste, clipboard and
// indicator: what each kind of desktop gets, and what the user is told when a route is missing.
#include "platform/DesktopSession.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

SessionFacts x11(bool xinput2 = true)
{
    SessionFacts facts;
    facts.xDisplay = true;
    facts.qtOnX11 = true;
    facts.xinput2 = xinput2;
    return facts;
}

SessionFacts wayland(std::initializer_list<const char*> globals)
{
    SessionFacts facts;
    facts.wayland = true;
    for (const char* global : globals)
        facts.waylandGlobals.insert(QString::fromLatin1(global));
    return facts;
}

SessionFacts sway()
{
    SessionFacts facts = wayland({"wl_seat", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1",
                                  "zwlr_layer_shell_v1"});
    facts.swaySocket = true;
    facts.desktop = QStringLiteral("sway");
    return facts;
}

template <typename Change>
SessionFacts with(SessionFacts facts, Change change)
{
    change(facts);
    return facts;
}

struct RouteCase {
    const char* desktop;
    SessionFacts facts;
    KeyRoute keys;
    PasteRoute paste;
    ClipboardRoute clipboard;
    IndicatorRoute indicator;
};

} // namespace

TEST(DesktopRoutesTest, EachDesktopGetsItsOwnInterfacesBeforeDeviceAccess)
{
    const RouteCase cases[]{
        {"X11", x11(), KeyRoute::x11XInput2, PasteRoute::xtest, ClipboardRoute::qt, IndicatorRoute::qtWindow},
        {"X11 without XInput2, input group", with(x11(false), [](auto& f) { f.evdevReadable = true; }), KeyRoute::evdev,
         PasteRoute::xtest, ClipboardRoute::qt, IndicatorRoute::qtWindow},
        {"sway, even for a member of the input group", with(sway(), [](auto& f) { f.evdevReadable = f.uinputWritable = true; }),
         KeyRoute::swayIpc, PasteRoute::virtualKeyboard, ClipboardRoute::wlrDataControl, IndicatorRoute::layerShell},
        {"sway with Qt on XWayland", with(sway(), [](auto& f) { f.xDisplay = f.qtOnX11 = true; }), KeyRoute::swayIpc,
         PasteRoute::virtualKeyboard, ClipboardRoute::wlrDataControl, IndicatorRoute::layerShell},
        {"ext data-control wins over wlr", wayland({"ext_data_control_manager_v1", "zwlr_data_control_manager_v1"}),
         KeyRoute::none, PasteRoute::none, ClipboardRoute::extDataControl, IndicatorRoute::trayOnly},
        {"GNOME with XWayland and the input group",
         with(wayland({"wl_seat"}), [](auto& f) { f.xDisplay = f.qtOnX11 = f.evdevReadable = f.wlClipboardTools = true; }),
         KeyRoute::evdev, PasteRoute::xwaylandXTest, ClipboardRoute::wlClipboardTools, IndicatorRoute::xwaylandWindow},
        {"GNOME with uinput", with(wayland({}), [](auto& f) { f.uinputWritable = f.xDisplay = true; }), KeyRoute::none,
         PasteRoute::uinput, ClipboardRoute::none, IndicatorRoute::trayOnly},
        {"KDE Plasma: the portals", with(wayland({"wl_seat", "ext_data_control_manager_v1"}), [](auto& f) {
             f.globalShortcutsPortal = f.remoteDesktopPortal = 1;
             f.evdevReadable = f.uinputWritable = true;
         }),
         KeyRoute::globalShortcutsPortal, PasteRoute::remoteDesktopPortal, ClipboardRoute::extDataControl,
         IndicatorRoute::trayOnly},
        {"GNOME 46: RemoteDesktop, no GlobalShortcuts", with(wayland({}), [](auto& f) { f.remoteDesktopPortal = 2; }),
         KeyRoute::none, PasteRoute::remoteDesktopPortal, ClipboardRoute::none, IndicatorRoute::trayOnly},
        {"evdev chosen by the user wins over the portal", with(wayland({}), [](auto& f) {
             f.globalShortcutsPortal = 1;
             f.evdevReadable = f.evdevChosen = true;
         }),
         KeyRoute::evdev, PasteRoute::none, ClipboardRoute::none, IndicatorRoute::trayOnly},
        {"evdev chosen but unreadable", with(sway(), [](auto& f) { f.evdevChosen = true; }), KeyRoute::swayIpc,
         PasteRoute::virtualKeyboard, ClipboardRoute::wlrDataControl, IndicatorRoute::layerShell},
        {"a bare compositor", wayland({}), KeyRoute::none, PasteRoute::none, ClipboardRoute::none,
         IndicatorRoute::trayOnly},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.desktop);
        const DesktopRoutes routes = chooseRoutes(c.facts);
        EXPECT_EQ(routes.keys, c.keys);
        EXPECT_EQ(routes.paste, c.paste);
        EXPECT_EQ(routes.clipboard, c.clipboard);
        EXPECT_EQ(routes.indicator, c.indicator);
    }
}

TEST(DesktopRoutesTest, MissingRoutesSayTheOneThingToDo)
{
    const SessionFacts bare = wayland({});
    const RouteDescriptions missing = describeRoutes(chooseRoutes(bare), bare);
    EXPECT_TRUE(missing.keys.startsWith(QStringLiteral("none — "))) << missing.keys.toStdString();
    EXPECT_TRUE(missing.keys.contains(QStringLiteral("\"input\" group"))) << missing.keys.toStdString();
    EXPECT_TRUE(missing.paste.contains(QStringLiteral("paste it with Ctrl+V"))) << missing.paste.toStdString();
    EXPECT_TRUE(missing.clipboard.contains(QStringLiteral("install wl-clipboard"))) << missing.clipboard.toStdString();
    EXPECT_TRUE(missing.indicator.startsWith(QStringLiteral("tray only — "))) << missing.indicator.toStdString();

    const SessionFacts swaySession = sway();
    const RouteDescriptions complete = describeRoutes(chooseRoutes(swaySession), swaySession);
    EXPECT_EQ(complete.keys, QStringLiteral("sway IPC bindings"));
    EXPECT_EQ(complete.paste, QStringLiteral("virtual keyboard"));
    EXPECT_EQ(complete.clipboard, QStringLiteral("data-control (wlr)"));

    const SessionFacts gnome46 = with(wayland({}), [](auto& f) {
        f.desktop = QStringLiteral("ubuntu:GNOME");
        f.remoteDesktopPortal = 2;
    });
    const RouteDescriptions gnome = describeRoutes(chooseRoutes(gnome46), gnome46);
    EXPECT_TRUE(gnome.keys.contains(QStringLiteral("add the GNOME shortcut"))) << gnome.keys.toStdString();

    const SessionFacts plasma = with(wayland({}), [](auto& f) {
        f.desktop = QStringLiteral("KDE");
        f.globalShortcutsPortal = f.remoteDesktopPortal = 1;
    });
    const RouteDescriptions portals = describeRoutes(chooseRoutes(plasma), plasma);
    EXPECT_EQ(portals.keys, QStringLiteral("GlobalShortcuts portal (KDE)"));
    EXPECT_EQ(portals.paste, QStringLiteral("RemoteDesktop portal"));
}

TEST(DesktopRoutesTest, TheDeclaredSessionTypeDecidesWayland)
{
    const QByteArray savedType = qgetenv("XDG_SESSION_TYPE");
    const QByteArray savedDisplay = qgetenv("WAYLAND_DISPLAY");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_SESSION_TYPE", savedType);
        qputenv("WAYLAND_DISPLAY", savedDisplay);
    });
    struct Case {
        const char* type;
        const char* waylandDisplay;
        bool wayland;
    } const cases[]{
        {"wayland", "", true},  {"x11", "wayland-0", false}, {"", "wayland-0", true},
        {"", "", false},        {"Wayland", "", true},       {"tty", "wayland-0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.waylandDisplay);
        qputenv("XDG_SESSION_TYPE", c.type);
        qputenv("WAYLAND_DISPLAY", c.waylandDisplay);
        EXPECT_EQ(isWaylandSession(), c.wayland);
    }
}
