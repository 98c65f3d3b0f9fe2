/*
 * End-to-end tests of TextInsertionService against the real clipboard and synthetic key presses.
 * Peer processes act as the target window, as earlier clipboard owners and as a user holding
 * Shift. The target reports the chord it saw, the hint data and the pasted text as CHORD, HINT and
 * TEXT lines. clipboardAsSeenByAnotherClient then shows whether the user's earlier clipboard came
 * back intact. RestoreAfterTarget and RefusingClipboard wrap createQtClipboard and change one step
 * each, delaying the restore or refusing its writes, while all other calls pass through.
 */
#include "ClipboardPeerProcess.h"

#include "core/NotificationHub.h"
#include "dictation/TextInsertionService.h"
#include "platform/ActiveWindow.h"
#include "platform/PasteKeyboard.h"
#include "platform/XTestKeyboard.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

using Formats = QList<std::pair<QString, QByteArray>>;

// The text mixes umlauts, ½, €, a dash, CJK, an emoji and an empty line, so the paste has to
// survive byte for byte as UTF-8 with every line break intact.
const QString dictated = QStringLiteral("Grüße aus Köln, ½ € – 日本語 🎉\nzweite Zeile\n\ndritte");

// The window class is looked up through a lambda, so it is read whenever the service asks, not
// when the service is built.
std::unique_ptr<TextInsertionService> desktopInsertion(std::unique_ptr<ClipboardAccess> clipboard = createQtClipboard())
{
    return std::make_unique<TextInsertionService>(std::move(clipboard), createXTestPasteKeyboard(),
                                                  [] { return activeWindowClassName(); });
}

// The real clipboard, except that the restore first waits (at most 5 s) until `targetIsDone`. The
// target is another process: on a loaded machine it may not get to its paste within the fixed
// wait after the key press, and would then paste what the restore put back.
class RestoreAfterTarget final : public ClipboardAccess {
public:
    explicit RestoreAfterTarget(std::function<bool()> targetIsDone) : m_targetIsDone(std::move(targetIsDone)) {}
    QCoro::Task<SavedClipboard> save() override { return m_real->save(); }
    QCoro::Task<> clear() override { return m_real->clear(); }
    QCoro::Task<bool> setText(QString text, bool transient) override { return m_real->setText(text, transient); }
    QCoro::Task<bool> writeItem(QList<ClipboardFormat> formats) override { return m_real->writeItem(formats); }
    QCoro::Task<bool> writeString(QString text) override { return m_real->writeString(text); }
    // The restore's first step.
    QCoro::Task<bool> replacedByOthers() override
    {
        QElapsedTimer waited;
        waited.start();
        // Polls every 5 ms by awaiting a single-shot timer, so our event loop keeps running and
        // can still serve the clipboard to the target. After 5000 ms the restore goes ahead
        // anyway.
        while (!m_targetIsDone() && waited.elapsed() < 5000) {
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(5);
            co_await qCoro(turn).waitForTimeout();
        }
        co_return co_await m_real->replacedByOthers();
    }

private:
    // Each wrapper owns its own real clipboard access and forwards every call to it except the one
    // it changes.
    std::unique_ptr<ClipboardAccess> m_real = createQtClipboard();
    std::function<bool()> m_targetIsDone;
};

// "TEXT " is the line the target prints after pasting. A test whose target prints something later
// passes that line instead. The lambda holds target by reference, so target has to outlive the
// returned service.
std::unique_ptr<TextInsertionService> insertionInto(ClipboardPeerProcess& target, QByteArray lastLine = "TEXT ")
{
    return desktopInsertion(std::make_unique<RestoreAfterTarget>(
        [&target, lastLine] { return target.hasPrinted(lastLine); }));
}

QByteArray smallPng()
{
    // A 4×3 opaque image encoded as PNG in memory, used as a non-text format in the owner's
    // clipboard item.
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(qRgba(200, 30, 90, 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

std::optional<QByteArray> formatData(const Formats& formats, const QString& type)
{
    // Returns the first entry with that exact type name, or nullopt when none has it.
    for (const auto& [name, data] : formats) {
        if (name == type)
            return data;
    }
    return std::nullopt;
}

// Another program owns what the user copied before dictating.
struct PreviousClipboard {
    const char* name;
    QStringList ownedFormats; // empty: nobody owns the clipboard
};

class PasteIntoAnotherClient : public ::testing::TestWithParam<PreviousClipboard> {};

TEST_P(PasteIntoAnotherClient, receivesExactTextAndClipboardComesBack)
{
    // Clearing first gives the "empty" case a clipboard that nobody owns.
    QGuiApplication::clipboard()->clear();
    std::unique_ptr<ClipboardPeerProcess> owner;
    if (!GetParam().ownedFormats.isEmpty()) {
        owner = std::make_unique<ClipboardPeerProcess>(QStringList{QStringLiteral("own")} + GetParam().ownedFormats);
        // READY means the owner holds the clipboard, so the snapshot below sees its formats. On
        // failure, the peer's output is printed.
        ASSERT_TRUE(owner->waitForLine("READY")) << owner->output().constData();
    }
    const Formats before = clipboardAsSeenByAnotherClient();
    // This guards the premise: the snapshot is empty exactly when no owner was started.
    ASSERT_EQ(before.isEmpty(), GetParam().ownedFormats.isEmpty());

    ClipboardPeerProcess target({QStringLiteral("target")});
    ASSERT_TRUE(target.waitForLine("READY"));
    LogCapture logs;
    run(insertionInto(target)->insertText(dictated));

    // A plain window gets Ctrl+V. The hint format the target read must decode to "secret", which
    // marks the temporary entry.
    EXPECT_EQ(target.waitForLine("CHORD "), QByteArray("ctrl+v"));
    EXPECT_EQ(QByteArray::fromBase64(target.waitForLine("HINT ").value_or("")), QByteArray("secret"));
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(target.waitForLine("TEXT ").value_or(""))), dictated);
    // The restore must bring back the same formats, bytes and order that another client saw
    // before, including an empty clipboard.
    EXPECT_EQ(clipboardAsSeenByAnotherClient(), before);
    EXPECT_TRUE(logs.contains(QStringLiteral("✅ Text pasted via clipboard (user's clipboard restored)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("✅ Text inserted")));
    // Any "restore attempt" line would mean the first restore write failed.
    EXPECT_FALSE(logs.lines().filter(QStringLiteral("restore attempt")).size());
}

// The earlier contents cover one text format, text plus an image in a single item, and no owner at
// all.
INSTANTIATE_TEST_SUITE_P(
    PreviousContents, PasteIntoAnotherClient,
    ::testing::Values(
        PreviousClipboard{"plainText", {ownedFormat(QStringLiteral("text/plain"), "copied before, ünïcode")}},
        PreviousClipboard{"textAndImageInOneItem",
                          {ownedFormat(QStringLiteral("text/plain"), "caption"),
                           ownedFormat(QStringLiteral("image/png"), smallPng())}},
        PreviousClipboard{"empty", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program copies while our event loop is busy, so Qt's idea of the X server time is older
// than that copy: the server refuses Qt's claim on the clipboard and the owner refuses to hand over
// its formats unless the time is brought forward first.
TEST(TextInsertion, copyUnseenByOurEventLoopDoesNotBlockThePaste)
{
    ClipboardPeerProcess target({QStringLiteral("target")});
    ASSERT_TRUE(target.waitForLine("READY"));
    QGuiApplication::clipboard()->setText(QStringLiteral("an earlier copy of ours")); // Qt learns the time now
    // The pause makes the owner's copy clearly later than the time Qt just learned.
    QThread::msleep(20);
    QProcess owner;
    owner.start(QStringLiteral(CLIPBOARD_PEER_PATH),
                {QStringLiteral("own"), ownedFormat(QStringLiteral("text/plain"), "copied just now"),
                 ownedFormat(QStringLiteral("image/png"), smallPng())});
    ASSERT_TRUE(owner.waitForReadyRead(5000)); // blocks without running our event loop
    // Only READY has been printed, so the owner holds the clipboard and nothing else has happened
    // yet.
    ASSERT_EQ(owner.readAll(), QByteArray("READY\n"));
    LogCapture logs;

    run(insertionInto(target)->insertText(QStringLiteral("dictated words")));

    EXPECT_EQ(QByteArray::fromBase64(target.waitForLine("TEXT ").value_or("")), QByteArray("dictated words"));
    const Formats after = clipboardAsSeenByAnotherClient();
    // Both formats of the owner's item come back, not just its text.
    EXPECT_EQ(formatData(after, QStringLiteral("text/plain")), QByteArray("copied just now"));
    EXPECT_EQ(formatData(after, QStringLiteral("image/png")), smallPng());
    EXPECT_FALSE(logs.lines().filter(QStringLiteral("restore attempt")).size());
    // This owner is a bare QProcess, not a ClipboardPeerProcess, so it has to be stopped here.
    owner.kill();
    owner.waitForFinished();
}

// A program that ends in the middle of a paste (a quit between the key-down and key-up) must not
// leave Ctrl, Shift or V held down for the whole desktop.
TEST(TextInsertion, pasteKeyboardGoneMidChordReleasesItsKeys)
{
    // A separate XTest connection only observes key states. It sends nothing.
    const XTestKeyboard observer;
    ASSERT_TRUE(observer.connected());
    {
        // The block ends with the chord still held, once Control and Shift are seen down.
        // Destroying the keyboard then has to release them.
        const std::unique_ptr<PasteKeyboard> keyboard = createXTestPasteKeyboard();
        ASSERT_TRUE(keyboard->open());
        keyboard->pressChord(PasteChord::controlShiftV);
        ASSERT_TRUE(test::waitUntil([&] { return observer.isDown("Control_L") && observer.isDown("Shift_L"); }));
    }
    EXPECT_TRUE(test::waitUntil(
        [&] { return !observer.isDown("Control_L") && !observer.isDown("Shift_L") && !observer.isDown("v"); }));
}

TEST(TextInsertion, terminalGetsControlShiftV)
{
    ClipboardPeerProcess terminal({QStringLiteral("target"), QStringLiteral("--class"), QStringLiteral("kitty")});
    ASSERT_TRUE(terminal.waitForLine("READY"));
    // The chord is chosen from the active window class, so pasting must wait until the peer's
    // "kitty" window is active.
    ASSERT_TRUE(test::waitUntil([] { return activeWindowClassName() == QStringLiteral("kitty"); }));

    run(insertionInto(terminal)->insertText(QStringLiteral("ls -la ~/Documents")));

    EXPECT_EQ(terminal.waitForLine("CHORD "), QByteArray("ctrl+shift+v"));
    EXPECT_EQ(QByteArray::fromBase64(terminal.waitForLine("TEXT ").value_or("")), QByteArray("ls -la ~/Documents"));
}

TEST(TextInsertion, waitsUntilShiftIsReleasedBeforePasting)
{
    ClipboardPeerProcess target({QStringLiteral("target")});
    ASSERT_TRUE(target.waitForLine("READY"));
    // Started before the helper, so the release cannot come sooner than its hold time after this.
    QElapsedTimer elapsed;
    elapsed.start();
    // Held long enough that a loaded machine still reaches the check while it is down.
    ClipboardPeerProcess shift({QStringLiteral("hold-shift"), QStringLiteral("1000")});
    ASSERT_TRUE(shift.waitForLine("READY"));
    LogCapture logs;

    run(insertionInto(target)->insertText(QStringLiteral("after shift")));

    // The paste could only start after the helper released Shift at the end of its 1000 ms hold.
    EXPECT_GE(elapsed.elapsed(), 1000);
    EXPECT_EQ(target.waitForLine("CHORD "), QByteArray("ctrl+v"));
    EXPECT_EQ(QByteArray::fromBase64(target.waitForLine("TEXT ").value_or("")), QByteArray("after shift"));
    EXPECT_TRUE(logs.contains(QStringLiteral("⌨️ Waiting for Shift, Alt and Super to be released before pasting")));
}

TEST(TextInsertion, clipboardReplacedDuringPasteIsLeftAlone)
{
    ClipboardPeerProcess owner({QStringLiteral("own"), ownedFormat(QStringLiteral("text/plain"), "old")});
    ASSERT_TRUE(owner.waitForLine("READY"));
    // This target copies new text after it pastes. Passing "COPIED" as the last line delays the
    // restore check until that copy exists.
    ClipboardPeerProcess target(
        {QStringLiteral("target"), QStringLiteral("--copy-after-paste"), QStringLiteral("copied meanwhile")});
    ASSERT_TRUE(target.waitForLine("READY"));
    LogCapture logs;

    run(insertionInto(target, "COPIED")->insertText(QStringLiteral("dictated")));

    ASSERT_TRUE(target.waitForLine("COPIED"));
    const Formats after = clipboardAsSeenByAnotherClient();
    const auto text = formatData(after, QStringLiteral("text/plain"));
    ASSERT_TRUE(text);
    // The restore saw someone else's copy and left it in place.
    EXPECT_EQ(*text, QByteArray("copied meanwhile"));
    EXPECT_TRUE(logs.contains(QStringLiteral("📋 Clipboard changed by another program, not restoring it")));
}

// The real clipboard, except that it refuses the first `refusals` restore writes.
class RefusingClipboard final : public ClipboardAccess {
public:
    explicit RefusingClipboard(int refusals) : m_refusals(refusals) {}
    QCoro::Task<SavedClipboard> save() override { return m_real->save(); }
    QCoro::Task<> clear() override { return m_real->clear(); }
    QCoro::Task<bool> setText(QString text, bool transient) override { return m_real->setText(text, transient); }
    QCoro::Task<bool> writeItem(QList<ClipboardFormat> formats) override
    {
        // Post-decrement: with 2 refusals, calls see 2 and then 1 and refuse, and the third sees 0
        // and writes, which matches "restored on attempt 3".
        if (m_refusals-- > 0)
            co_return false;
        co_return co_await m_real->writeItem(formats);
    }
    QCoro::Task<bool> writeString(QString text) override { return m_real->writeString(text); }
    QCoro::Task<bool> replacedByOthers() override { return m_real->replacedByOthers(); }

private:
    std::unique_ptr<ClipboardAccess> m_real = createQtClipboard();
    int m_refusals;
};

struct RestoreCase {
    const char* name;
    int refusals;
    QStringList expectedLines;
    bool restored;
};

class RestoreRetries : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreRetries, logsEachAttempt)
{
    ClipboardPeerProcess owner({QStringLiteral("own"), ownedFormat(QStringLiteral("text/plain"), "keep me")});
    ASSERT_TRUE(owner.waitForLine("READY"));
    LogCapture logs;
    QElapsedTimer elapsed;
    elapsed.start();

    run(desktopInsertion(std::make_unique<RefusingClipboard>(GetParam().refusals))->insertText(QStringLiteral("x")));

    // Three attempts allow at most two 1 s waits. With 3 refusals this gives 2 retries and at
    // least 2160 ms.
    const int retries = std::min(GetParam().refusals, 2);
    EXPECT_GE(elapsed.elapsed(), 160 + retries * 1000);
    QStringList restoreLines;
    for (const QString& message : logs.messages()) {
        // Only clipboard (📋) and warning (⚠️) lines are kept, minus the fixed method notice, which
        // leaves just the restore's log sequence.
        if ((message.startsWith(QStringLiteral("📋 ")) || message.startsWith(QStringLiteral("⚠️ "))) &&
            message != QStringLiteral("📋 Using smart clipboard method"))
            restoreLines << message;
    }
    EXPECT_EQ(restoreLines, GetParam().expectedLines);
    const auto text = formatData(clipboardAsSeenByAnotherClient(), QStringLiteral("text/plain"));
    // The clipboard counts as restored exactly when its text/plain data is "keep me".
    EXPECT_EQ(text && *text == "keep me", GetParam().restored);
}

// Two refusals still restore on the third attempt, while three refusals use up every attempt and
// leave the clipboard unrestored.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RestoreRetries,
    ::testing::Values(
        RestoreCase{"refusedTwice",
                    2,
                    {QStringLiteral("📋 writeObjects returned false"),
                     QStringLiteral("📋 Clipboard restore attempt 1 failed, retrying in 1s..."),
                     QStringLiteral("📋 writeObjects returned false"),
                     QStringLiteral("📋 Clipboard restore attempt 2 failed, retrying in 1s..."),
                     QStringLiteral("📋 Clipboard restored on attempt 3")},
                    true},
        RestoreCase{"refusedThreeTimes",
                    3,
                    {QStringLiteral("📋 writeObjects returned false"),
                     QStringLiteral("📋 Clipboard restore attempt 1 failed, retrying in 1s..."),
                     QStringLiteral("📋 writeObjects returned false"),
                     QStringLiteral("📋 Clipboard restore attempt 2 failed, retrying in 1s..."),
                     QStringLiteral("📋 writeObjects returned false"),
                     QStringLiteral("⚠️ Could not restore clipboard after 3 attempts")},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextInsertion, withoutKeySynthesisTheTextStaysOnTheClipboard)
{
    ClipboardPeerProcess owner({QStringLiteral("own"), ownedFormat(QStringLiteral("text/plain"), "old")});
    ASSERT_TRUE(owner.waitForLine("READY"));
    QVariantMap notice;
    // Records the data of the translation notification, so the test can check what the user was
    // told.
    const auto connection = QObject::connect(&NotificationHub::shared(), &NotificationHub::posted,
                                             [&](const QString& name, const QVariantMap& info) {
                                                 if (name == Notifications::showTranslationNotification)
                                                     notice = info;
                                             });
    LogCapture logs;
    // With no key synthesis and no window-class lookup, the text can only be left on the
    // clipboard.
    TextInsertionService insertion(createQtClipboard(), createUnavailablePasteKeyboard(), {});

    run(insertion.insertText(dictated));
    // Disconnected right after the run, so later notifications cannot write into this test's local
    // map.
    QObject::disconnect(connection);

    const Formats after = clipboardAsSeenByAnotherClient();
    const auto text = formatData(after, QStringLiteral("text/plain"));
    ASSERT_TRUE(text);
    EXPECT_EQ(QString::fromUtf8(*text), dictated);
    // An ordinary entry now, so clipboard histories keep it in case the user needs it twice.
    EXPECT_FALSE(formatData(after, QStringLiteral("x-kde-passwordManagerHint")));
    EXPECT_EQ(notice.value(QStringLiteral("message")).toString(), QStringLiteral("Text copied to clipboard"));
    EXPECT_TRUE(logs.contains(QStringLiteral("❌ Failed to create CGEventSource")));
    EXPECT_FALSE(logs.contains(QStringLiteral("✅ Text pasted via clipboard (user's clipboard restored)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("✅ Text inserted")));
}

TEST(TextInsertion, logShowsFirstFiftyCharacters)
{
    TextInsertionService insertion(createQtClipboard(), createUnavailablePasteKeyboard(), {});
    // Exactly 50 characters are logged whole. With 51, the log shows the first 50 followed by
    // "...".
    const QString fifty(50, QLatin1Char('a'));
    LogCapture logs;
    run(insertion.insertText(fifty));
    run(insertion.insertText(fifty + QLatin1Char('b')));
    EXPECT_TRUE(logs.contains(QStringLiteral("✍️ Inserting text: '") + fifty + QStringLiteral("'")));
    EXPECT_TRUE(logs.contains(QStringLiteral("✍️ Inserting text: '") + fifty + QStringLiteral("...'")));
}

} // namespace
