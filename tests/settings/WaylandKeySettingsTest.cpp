// Settings → General on Wayland desktops: the key a desktop bound through the GlobalShortcuts
// portal (Debian's real frontend with the test backend), and on GNOME before 48 the shortcut
// that toggles dictation (real gsettings, GNOME's schema, a keyfile settings backend) and the
// evdev choice.
#include "dictation/KeyboardService.h"
#include "platform/DesktopSession.h"
#include "platform/GnomeToggleShortcut.h"
#include "settings/GeneralSettingsView.h"
#include "settings/SettingsFixture.h"
#include "support/TestPortal.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Each test runs as a Wayland session whose gsettings go to a keyfile; the restorer resets all
// four variables it names, including XDG_CURRENT_DESKTOP, which each test sets itself.
class WaylandKeySettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("GSETTINGS_BACKEND", "keyfile"); // under the test session's own XDG_CONFIG_HOME
        // Cleared so that a sway socket in the environment running the tests plays no part; the
        // desktop comes from the XDG_CURRENT_DESKTOP that each test sets.
        qunsetenv("SWAYSOCK");
    }
    test::EnvironmentRestorer environment{"XDG_SESSION_TYPE", "SWAYSOCK", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND"};
    test::SettingsFixture settings;
};

TEST_F(WaylandKeySettings, ShowsTheKeyTheDesktopBoundThroughThePortal)
{
    // Naming the test portal's desktop lets the real GlobalShortcuts frontend pick the test
    // backend, which binds Control_R.
    qputenv("XDG_CURRENT_DESKTOP", test::TestPortal::desktop.toUtf8());
    test::TestPortal portal;
    // On failure the portal's log is printed to show why it did not start.
    ASSERT_TRUE(portal.running()) << portal.log().toStdString();
    KeyboardService keyboard(createDesktopModifierMonitorPlatform());
    // The bound key arrives asynchronously from the portal, so the label is polled for up to 10 s
    // rather than checked at once.
    keyboard.startMonitoring();
    GeneralSettingsView general(settings.makeModel(), &keyboard);
    general.show();
    ASSERT_TRUE(general.desktopBoundKeyLabel());
    EXPECT_TRUE(test::waitUntil([&] { return general.desktopBoundKeyLabel()->isVisible(); }, 10s));
    EXPECT_EQ(general.desktopBoundKeyLabel()->text(),
              QStringLiteral("Your desktop bound the dictation key to: Press Control_R. Change it in your desktop's "
                             "keyboard shortcut settings."));
    // A desktop served by the portal gets no GNOME shortcut button at all, so the getter returns
    // null.
    EXPECT_EQ(general.gnomeShortcutButton(), nullptr) << "the portal binds the key itself";
}

TEST_F(WaylandKeySettings, GnomeOffersTheToggleShortcutWithConsentAndTheEvdevChoice)
{
    // A colon-separated desktop list that includes GNOME, with no portal running.
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    KeyboardService keyboard(createDesktopModifierMonitorPlatform());
    SettingsViewModel& model = settings.makeModel();
    GeneralSettingsView general(model, &keyboard);
    general.show();
    EXPECT_FALSE(general.desktopBoundKeyLabel()->isVisible());

    QPushButton* button = general.gnomeShortcutButton();
    ASSERT_TRUE(button);
    // The button starts disabled and is enabled asynchronously, so wait for that before reading
    // its text or clicking.
    ASSERT_TRUE(test::waitUntil([&] { return button->isEnabled(); }, 5s));
    EXPECT_EQ(button->text(), QStringLiteral("Add GNOME Shortcut"));
    // Reads the binding back through gsettings to prove that only the click writes it.
    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), std::nullopt) << "nothing is written before the click";

    button->click();
    ASSERT_TRUE(test::waitUntil([&] { return button->text() == QStringLiteral("Remove GNOME Shortcut"); }, 10s));
    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), GnomeToggleShortcut::defaultBinding);
    // The button is re-enabled asynchronously after the add; clicking a disabled QPushButton does
    // nothing, so wait before clicking again.
    ASSERT_TRUE(test::waitUntil([&] { return button->isEnabled(); }, 5s));
    button->click();
    ASSERT_TRUE(test::waitUntil([&] { return button->text() == QStringLiteral("Add GNOME Shortcut"); }, 10s));
    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), std::nullopt);

    QCheckBox* evdev = general.evdevKeysToggle();
    ASSERT_TRUE(evdev);
    EXPECT_FALSE(evdev->isChecked()) << "off unless the user chooses it";
    // The preference is written synchronously by the click, so it is checked without waiting.
    evdev->click();
    EXPECT_EQ(model.preferences().boolValue(useEvdevKeysPreference), true);
}

} // namespace
