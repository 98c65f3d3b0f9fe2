// The desktop's portals as GNOME and KDE users have them: Debian's real xdg-desktop-portal
// frontend with the test backend as the desktop's. The dictation key's press and release come
// through GlobalShortcuts to the keyboard service that drives dictation, and the paste chord
// leaves through RemoteDesktop as exact keycodes.
#include "core/PreferencesStore.h"
#include "dictation/KeyboardService.h"
#include "platform/DesktopSession.h"
#include "platform/PasteKeyboard.h"
#include "platform/portal/GlobalShortcutsPortal.h"
#include "support/TestPortal.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QScopeGuard>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// A Wayland session without sway's socket or a compositor of ours: only the portals are there.
class PortalRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("XDG_CURRENT_DESKTOP", TestPortal::desktop.toUtf8());
        qunsetenv("SWAYSOCK");
        ASSERT_TRUE(portal.running()) << portal.log().toStdString();
    }
    EnvironmentRestorer environment{"XDG_SESSION_TYPE", "SWAYSOCK", "XDG_CURRENT_DESKTOP"};
    TestPortal portal;
};

TEST_F(PortalRoutes, RoutesAreThePortalsAndTheDiagnosticsNameThem)
{
    const SessionFacts facts = probeSessionFacts({.compositor = false});
    EXPECT_EQ(facts.globalShortcutsPortal, 1u) << "Debian 12's frontend has GlobalShortcuts version 1";
    EXPECT_EQ(facts.remoteDesktopPortal, 1u) << "and RemoteDesktop version 1, without persistence";
    const RouteDescriptions routes = describeRoutes(chooseRoutes(facts), facts);
    EXPECT_EQ(routes.keys, QStringLiteral("GlobalShortcuts portal (tolvanetest)"));
    EXPECT_EQ(routes.paste, QStringLiteral("RemoteDesktop portal"));
}

TEST_F(PortalRoutes, TheBoundShortcutsPressAndReleaseReachTheKeyboardService)
{
    KeyboardService keyboard(createDesktopModifierMonitorPlatform());
    QStringList edges;
    keyboard.onFnKeyPressed = [&](bool, bool) { edges << QStringLiteral("press"); };
    keyboard.onFnKeyReleased = [&](bool) { edges << QStringLiteral("release"); };
    keyboard.startMonitoring();
    ASSERT_EQ(keyboard.monitorBackend(), QStringLiteral("GlobalShortcuts portal"));
    ASSERT_TRUE(waitUntil([&] { return !portal.calls(QStringLiteral("GlobalShortcuts.BindShortcuts")).isEmpty(); }, 10s))
        << portal.log().toStdString();

    // One shortcut, the dictation key as its preferred trigger, offered at creation and at binding,
    // on a session whose token stays the same from one run to the next.
    const QJsonObject created = portal.calls(QStringLiteral("GlobalShortcuts.CreateSession")).constFirst();
    const QJsonObject bound = portal.calls(QStringLiteral("GlobalShortcuts.BindShortcuts")).constFirst();
    const QJsonArray expected{QJsonObject{{QStringLiteral("id"), QStringLiteral("dictate")},
                                          {QStringLiteral("preferred_trigger"), QStringLiteral("Control_R")}}};
    EXPECT_EQ(bound[QStringLiteral("shortcuts")].toArray(), expected);
    EXPECT_EQ(created[QStringLiteral("options")][QStringLiteral("shortcuts")].toArray(), expected);
    EXPECT_TRUE(created[QStringLiteral("session")].toString().endsWith(QStringLiteral("/tolvane")))
        << created[QStringLiteral("session")].toString().toStdString();
    EXPECT_TRUE(waitUntil([&] { return keyboard.desktopBoundKey() == QStringLiteral("Press Control_R"); }, 5s))
        << "the key the desktop bound, as it names it: " << keyboard.desktopBoundKey().toStdString();

    ASSERT_TRUE(portal.press(GlobalShortcutsPortal::shortcutId));
    ASSERT_TRUE(waitUntil([&] { return edges.size() == 1; }, 5s));
    ASSERT_TRUE(portal.press(GlobalShortcutsPortal::shortcutId)) << "a repeated Activated is no second press";
    ASSERT_TRUE(portal.release(GlobalShortcutsPortal::shortcutId));
    ASSERT_TRUE(waitUntil([&] { return edges.size() >= 2; }, 5s));
    processEventsFor(200ms);
    EXPECT_EQ(edges, (QStringList{QStringLiteral("press"), QStringLiteral("release")}));
}

TEST_F(PortalRoutes, ThePasteChordArrivesAsExactKeycodes)
{
    std::unique_ptr<PasteKeyboard> keyboard = createDesktopPasteKeyboard();
    ASSERT_TRUE(waitUntil([&] { return keyboard->open(); }, 10s)) << portal.log().toStdString();
    const QJsonObject devices = portal.calls(QStringLiteral("RemoteDesktop.SelectDevices")).constFirst();
    EXPECT_EQ(devices[QStringLiteral("options")][QStringLiteral("types")].toInt(), 1) << "the keyboard only";
    EXPECT_FALSE(devices[QStringLiteral("options")].toObject().contains(QStringLiteral("persist_mode")))
        << "version 1 knows no persistence";

    keyboard->pressChord(PasteChord::controlV);
    keyboard->releaseChord(PasteChord::controlV);
    keyboard->pressChord(PasteChord::controlShiftV);
    keyboard->releaseChord(PasteChord::controlShiftV);
    const auto keys = [&] {
        QList<std::pair<int, int>> keys;
        for (const QJsonObject& call : portal.calls(QStringLiteral("RemoteDesktop.NotifyKeyboardKeycode")))
            keys.append({call[QStringLiteral("keycode")].toInt(), call[QStringLiteral("state")].toInt()});
        return keys;
    };
    EXPECT_TRUE(waitUntil([&] { return keys().size() >= 10; }, 5s));
    const QList<std::pair<int, int>> expected{{29, 1}, {47, 1}, {47, 0}, {29, 0},                    // Ctrl+V
                                              {29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}; // Ctrl+Shift+V
    EXPECT_EQ(keys(), expected);
}

// The user cancels the desktop's dialog: the keyboard stops waiting and says no, so the text
// stays on the clipboard for the user to paste.
TEST_F(PortalRoutes, ARefusedKeyboardEndsThePreparationWithoutKeys)
{
    ASSERT_TRUE(portal.refuseKeyboard());
    std::unique_ptr<PasteKeyboard> keyboard = createDesktopPasteKeyboard();
    EXPECT_TRUE(keyboard->isPreparing());
    ASSERT_TRUE(waitUntil([&] { return !keyboard->isPreparing(); }, 10s)) << portal.log().toStdString();
    EXPECT_FALSE(keyboard->open());
    EXPECT_EQ(portal.calls(QStringLiteral("RemoteDesktop.Start")).size(), 1);
}

} // namespace
