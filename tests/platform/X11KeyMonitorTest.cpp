#include "core/PreferencesStore.h"
#include "dictation/KeyCallbackRecorder.h"
#include "dictation/KeyboardService.h"
#include "platform/ModifierKeys.h"
#include "platform/XTestKeyboard.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// Real keys pressed on the test's X server, seen by the desktop's own monitor through a real KeyboardService.
class X11KeyMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs the test session's X server";
        qunsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(keyboard.connected());
        for (const char* key : {"Control_R", "Control_L", "Alt_L", "Alt_R", "Super_L", "Shift_L", "Shift_R"})
            ASSERT_TRUE(keyboard.hasKey(key)) << key << " is missing from the server's keymap";
        useDictationKey(QStringLiteral("Right Ctrl"));
    }

    void TearDown() override { PreferencesStore::standard().remove(DictationKeySetting::preferenceKey); }

    static void useDictationKey(const QString& name)
    {
        PreferencesStore::standard().setString(DictationKeySetting::preferenceKey, name);
    }

    // Presses (true) and releases (false) keys in turn, then waits for `expected` to be the
    // callbacks seen since the last check.
    void keys(std::initializer_list<std::pair<const char*, bool>> presses, const QStringList& expected)
    {
        for (const auto& [key, down] : presses)
            ASSERT_TRUE(down ? keyboard.press(key) : keyboard.release(key)) << key;
        const qsizetype wanted = checked + expected.size();
        waitUntil([&] { return recorder.calls.size() >= wanted; }, 3s);
        processEventsFor(50ms); // anything more would show up now
        EXPECT_EQ(recorder.calls.mid(checked), expected);
        checked = recorder.calls.size();
    }

    XTestKeyboard keyboard;
    KeyboardService service{createDesktopModifierMonitorPlatform()};
    KeyCallbackRecorder recorder{service};
    qsizetype checked = 0;
};

} // namespace

TEST_F(X11KeyMonitor, SeesModifierKeysWithRightCtrlDictating)
{
    ASSERT_TRUE(service.isTrusted());
    EXPECT_EQ(service.monitorBackend(), QStringLiteral("none"));
    service.startMonitoring();
    ASSERT_TRUE(service.isMonitoring());
    EXPECT_EQ(service.monitorBackend(), QStringLiteral("X11 XInput2"));

    keys({{"Control_R", true}}, {"fnPressed(-,-)"});
    keys({{"Control_R", false}}, {"fnReleased(-)"});

    // Left Ctrl is Control: silent on its own, Fn+Control with the dictation key.
    keys({{"Control_L", true}}, {});
    keys({{"Control_R", true}}, {"fnCtrl"});
    keys({{"Control_L", false}, {"Control_R", false}}, {"fnReleased(-)"});

    keys({{"Alt_L", true}}, {"option(true)"});
    keys({{"Control_R", true}}, {"fnPressed(option,-)"});
    keys({{"Control_R", false}}, {"fnReleased(option)"});
    keys({{"Alt_L", false}}, {"option(false)"});

    keys({{"Super_L", true}, {"Super_L", false}}, {"command(true)", "command(false)"});
    keys({{"Shift_L", true}, {"Shift_R", true}, {"Shift_L", false}}, {"shift(true)"});
    keys({{"Shift_R", false}}, {"shift(false)"});

    // A removed monitor sees nothing; a new one sees keys again.
    service.removeMonitor();
    keys({{"Super_L", true}, {"Super_L", false}}, {});
    service.startMonitoring();
    keys({{"Super_L", true}, {"Super_L", false}}, {"command(true)", "command(false)"});
}

TEST_F(X11KeyMonitor, KeysHeldBeforeStartCountWithTheNextChange)
{
    ASSERT_TRUE(keyboard.press("Shift_L"));
    ASSERT_TRUE(keyboard.press("Control_L"));
    service.startMonitoring();
    ASSERT_TRUE(service.isMonitoring());

    // The held Ctrl makes this Fn+Control; the held Shift shows once Control goes.
    keys({{"Control_R", true}}, {"fnCtrl"});
    keys({{"Control_L", false}}, {"shift(true)"});
    keys({{"Control_R", false}}, {"fnReleased(-)"});
    keys({{"Shift_L", false}}, {"shift(false)"});
}

TEST_F(X11KeyMonitor, DictationKeySettingAppliesWhenMonitoringStarts)
{
    useDictationKey(QStringLiteral("Right Alt"));
    service.startMonitoring();
    ASSERT_TRUE(service.isMonitoring());

    keys({{"Alt_R", true}}, {"fnPressed(-,-)"});
    keys({{"Control_R", true}}, {"fnCtrl"});
    keys({{"Control_R", false}, {"Alt_R", false}}, {"fnReleased(-)"});
    keys({{"Alt_L", true}, {"Alt_L", false}}, {"option(true)", "option(false)"});
}
