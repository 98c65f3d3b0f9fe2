// Tolvane as a sway user runs it: the real program drawing natively on Wayland, the dictation
// key held through sway's bindings, the words pasted into a Wayland window through the virtual
// keyboard, and the clipboard (data-control) given back. A second run goes through the desktop's
// portals instead (Debian's xdg-desktop-portal with the test backend as the desktop).
#include "TolvaneProcess.h"

#include "insertion/ClipboardPeerProcess.h"
#include "platform/portal/GlobalShortcutsPortal.h"
#include "support/HeadlessSway.h"
#include "support/MicrophoneFeeder.h"
#include "support/TestModels.h"
#include "support/TestPortal.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const QString sentence = QStringLiteral("Please send the report to the team tomorrow morning.");
constexpr double acceptableWordErrorRate = 0.25;

class WaylandEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
        ASSERT_TRUE(sway.running()) << "headless sway did not start: " << sway.log().toStdString();
        sway.exportToChildren();
        prepareRoutes();
        if (HasFatalFailure())
            return;
        speech = speechPcm(sentence) + silencePcm(0.4);
        ASSERT_FALSE(speech.isEmpty()) << "espeak-ng and sox make the spoken sentence";
        ASSERT_TRUE(feeder.isOpen());
        feeder.drain();
        app = std::make_unique<TolvaneProcess>(services, QString::fromStdString(model));
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitForLog(QStringLiteral("✅ On-device recognizer ready"), 60s)) << app->log().toStdString();
        ASSERT_TRUE(app->waitForLog(QStringLiteral("✅ Tolvane ready"), 10s)) << app->log().toStdString();
        // The key, pressed and released through sway's binding while signed out, opens the sign-in page.
        ASSERT_TRUE(app->signIn([this] { tapKey(); })) << app->log().toStdString();
    }

    virtual void prepareRoutes() {}
    virtual void tapKey()
    {
        QProcess::execute(QStringLiteral("wtype"), {QStringLiteral("-P"), QStringLiteral("Control_R"), QStringLiteral("-s"),
                                                    QStringLiteral("100"), QStringLiteral("-p"), QStringLiteral("Control_R")});
    }

    void TearDown() override
    {
        if (app) {
            EXPECT_EQ(app->terminate(), 0) << "SIGTERM quits cleanly";
            if (!qEnvironmentVariableIsEmpty("TOLVANE_E2E_SHOW_LOG"))
                std::fputs(qPrintable(app->log()), stderr);
        }
    }

    std::optional<QByteArray> clipboardText() const
    {
        return sway.run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
    }

    HeadlessSway sway;
    SubstituteServices services;
    MicrophoneFeeder feeder;
    QByteArray speech;
    std::unique_ptr<TolvaneProcess> app;
};

TEST_F(WaylandEndToEnd, KeyHeldThroughSwayPastesIntoAWaylandWindowAndGivesTheClipboardBack)
{
    EXPECT_TRUE(app->hasLogged(QStringLiteral("Keys: sway IPC bindings; Paste: virtual keyboard; "
                                              "Clipboard: data-control (wlr)")))
        << app->log().toStdString();
    ASSERT_TRUE(sway.run(QStringLiteral("wl-copy"), {QStringLiteral("what the user had copied")}));
    ClipboardPeerProcess target({QStringLiteral("target")});
    ASSERT_TRUE(target.waitForLine("READY", 10s)) << "a Wayland-native window with the focus";
    app->markLog();

    // One keyboard holds the key while the sentence plays: its press, a pause, its release.
    const qint64 speechMs = speech.size() * 1000 / (16000 * 2);
    QProcess key;
    key.start(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("150"), QStringLiteral("-P"),
                                        QStringLiteral("Control_R"), QStringLiteral("-s"),
                                        QString::number(speechMs + 700), QStringLiteral("-p"), QStringLiteral("Control_R")});
    ASSERT_TRUE(key.waitForStarted());
    ASSERT_TRUE(app->waitForLog(QStringLiteral("Recording started"), 3s)) << app->log().toStdString();
    feeder.play(speech);
    ASSERT_TRUE(waitUntil([&] { return key.state() == QProcess::NotRunning; }, 30s));

    const std::optional<QByteArray> pasted = target.waitForLine("TEXT ", 30s);
    ASSERT_TRUE(pasted) << app->log().toStdString();
    const QString text = QString::fromUtf8(QByteArray::fromBase64(*pasted));
    EXPECT_LE(wordErrorRate(sentence, text), acceptableWordErrorRate) << text.toStdString();
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == QByteArrayLiteral("what the user had copied"); }, 8s))
        << "clipboard holds: " << clipboardText().value_or("<nothing>").toStdString();
}

// GNOME and KDE users: the key is the desktop's GlobalShortcuts shortcut, the paste chord goes
// through RemoteDesktop. (The test backend records the keycodes rather than typing them, so the
// check is the exact chord that reached the desktop.)
class WaylandPortalEndToEnd : public WaylandEndToEnd {
protected:
    void prepareRoutes() override
    {
        qputenv("XDG_CURRENT_DESKTOP", TestPortal::desktop.toUtf8());
        portal = std::make_unique<TestPortal>();
        ASSERT_TRUE(portal->running()) << portal->log().toStdString();
        qunsetenv("SWAYSOCK"); // given back with the rest when the sway fixture goes
    }
    void tapKey() override
    {
        ASSERT_TRUE(waitUntil([this] { return portal->press(GlobalShortcutsPortal::shortcutId); }, 10s))
            << "the app's shortcut session";
        processEventsFor(100ms);
        portal->release(GlobalShortcutsPortal::shortcutId);
    }

    QList<std::pair<int, int>> keycodes() const
    {
        QList<std::pair<int, int>> keys;
        for (const QJsonObject& call : portal->calls(QStringLiteral("RemoteDesktop.NotifyKeyboardKeycode")))
            keys.append({call[QStringLiteral("keycode")].toInt(), call[QStringLiteral("state")].toInt()});
        return keys;
    }

    EnvironmentRestorer desktop{"XDG_CURRENT_DESKTOP"};
    std::unique_ptr<TestPortal> portal;
};

TEST_F(WaylandPortalEndToEnd, KeyHeldThroughGlobalShortcutsPastesThroughRemoteDesktop)
{
    EXPECT_TRUE(app->hasLogged(QStringLiteral("Keys: GlobalShortcuts portal (tolvanetest); Paste: RemoteDesktop portal; "
                                              "Clipboard: data-control (wlr)")))
        << app->log().toStdString();
    ASSERT_TRUE(sway.run(QStringLiteral("wl-copy"), {QStringLiteral("what the user had copied")}));
    app->markLog();

    ASSERT_TRUE(portal->press(GlobalShortcutsPortal::shortcutId));
    ASSERT_TRUE(app->waitForLog(QStringLiteral("Recording started"), 3s)) << app->log().toStdString();
    feeder.play(speech);
    ASSERT_TRUE(waitUntil([&] { return !feeder.isPlaying(); }, 30s));
    ASSERT_TRUE(portal->release(GlobalShortcutsPortal::shortcutId));

    const QList<std::pair<int, int>> controlV{{29, 1}, {47, 1}, {47, 0}, {29, 0}};
    EXPECT_TRUE(waitUntil([&] { return keycodes().size() >= controlV.size(); }, 30s)) << app->log().toStdString();
    EXPECT_EQ(keycodes(), controlV);
    EXPECT_TRUE(app->waitForLog(QStringLiteral("Text inserted"), 10s)) << app->log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == QByteArrayLiteral("what the user had copied"); }, 8s))
        << "clipboard holds: " << clipboardText().value_or("<nothing>").toStdString();
}

// A compositor without sway's socket, data-control, virtual keyboard or layer-shell (weston):
// Tolvane starts, says which routes are missing and what to do, and keeps running.
TEST(WaylandWithoutRoutes, StartsAndSaysWhatIsMissing)
{
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess weston;
    QProcessEnvironment westonEnvironment = QProcessEnvironment::systemEnvironment();
    westonEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    weston.setProcessEnvironment(westonEnvironment);
    weston.start(QStringLiteral("weston"), {QStringLiteral("--backend=headless-backend.so"),
                                            QStringLiteral("--socket=wayland-weston"), QStringLiteral("--idle-time=0")});
    const QString socket = runtime.filePath(QStringLiteral("wayland-weston"));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(socket); }, 10s)) << weston.readAll().toStdString();

    const QByteArray saved[]{qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), qgetenv("QT_QPA_PLATFORM")};
    qputenv("WAYLAND_DISPLAY", socket.toUtf8());
    qputenv("QT_QPA_PLATFORM", "wayland");
    qunsetenv("DISPLAY");
    qunsetenv("SWAYSOCK");
    SubstituteServices services;
    TolvaneProcess app(services, QString());
    const bool started = app.start();
    qputenv("WAYLAND_DISPLAY", saved[0]);
    qputenv("DISPLAY", saved[1]);
    qputenv("QT_QPA_PLATFORM", saved[2]);
    ASSERT_TRUE(started);

    ASSERT_TRUE(app.waitForLog(QStringLiteral("🖥️ Session: Wayland;"), 20s)) << app.log().toStdString();
    const QString log = app.log();
    // wl-clipboard is installed here; it is the clipboard route left on such a compositor.
    for (const char* missing : {"Keys: none — ", "Paste: none — ", "Clipboard: wl-clipboard", "Indicator: tray only — "})
        EXPECT_TRUE(log.contains(QString::fromUtf8(missing))) << missing << "\n" << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("\"input\" group"))) << "the one thing to do for the keys";
    processEventsFor(1s);
    EXPECT_EQ(app.terminate(), 0) << "still running, and quits cleanly: " << app.log().toStdString();
    weston.terminate();
    weston.waitForFinished(5000);
}

} // namespace
