#include "dictation/TextInsertionService.h"

#include "core/Logger.h"
#include "core/NotificationHub.h"
#include "dictation/PasteChordChoice.h"
#include "core/LogText.h"
#include "platform/ActiveWindow.h"

#include <QElapsedTimer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A precise timer: the default coarse one may be 5% off, which the paste timing cannot spare.
QCoro::Task<void> pause(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

const LogHandle& general() { return Logger::shared().generalLogger; }

} // namespace

TextInsertionService::TextInsertionService(std::unique_ptr<ClipboardAccess> clipboard,
                                           std::unique_ptr<PasteKeyboard> keyboard,
                                           WindowClassLookup focusedWindowClass)
    : m_clipboard(std::move(clipboard)), m_keyboard(std::move(keyboard)),
      m_focusedWindowClass(std::move(focusedWindowClass))
{
}

TextInsertionService::~TextInsertionService() = default;

std::unique_ptr<TextInsertionService> TextInsertionService::createForDesktop()
{
    // The focused window's class is known on X11 and sway.
    WindowClassLookup lookup = [] { return activeWindowClassName(); };
    return std::make_unique<TextInsertionService>(createDesktopClipboard(), createDesktopPasteKeyboard(),
                                                  std::move(lookup));
}

QCoro::Task<void> TextInsertionService::insertText(QString text)
{
    Logger::shared().keyboardLogger.debug(QStringLiteral("✍️ Inserting text: '") + logExcerpt(text, QStringLiteral("...")) +
                                          QStringLiteral("'"));
    co_await pasteViaClipboard(text);
    Logger::shared().keyboardLogger.info(QStringLiteral("✅ Text inserted"));
}

QCoro::Task<void> TextInsertionService::pasteViaClipboard(QString text)
{
    general().debug(QStringLiteral("📋 Using smart clipboard method"));
    SavedClipboard saved = co_await m_clipboard->save();
    co_await m_clipboard->clear();
    // Awaited outside the condition: GCC 12 breaks a coroutine awaited in an `if` that really suspends.
    const bool taken = co_await m_clipboard->setText(text, /*transient=*/true);
    if (!taken) {
        // The paste keys would insert whatever else is on the clipboard, which may be private.
        general().error(QStringLiteral("❌ Clipboard refused the text, not pasting"));
        co_await restoreClipboard(std::move(saved));
        co_return;
    }
    co_await pause(waitBeforeKeyPress);

    co_await waitForKeyboardPermission();
    if (!m_keyboard->open()) {
        general().error(QStringLiteral("❌ Failed to create CGEventSource"));
        co_await leaveTextOnClipboard(text);
        co_return;
    }
    co_await waitForChordBreakingModifiers();
    const PasteChord chord =
        pasteChordForWindowClass(m_focusedWindowClass ? m_focusedWindowClass() : std::optional<QString>());
    m_keyboard->pressChord(chord);
    co_await pause(waitBetweenKeyDownAndUp);
    m_keyboard->releaseChord(chord);
    co_await pause(waitBeforeRestore);

    co_await restoreClipboard(std::move(saved));
    general().debug(QStringLiteral("✅ Text pasted via clipboard (user's clipboard restored)"));
}

// A desktop that asks the user before it lets us press keys (the RemoteDesktop portal) may
// still show its dialog at the first paste.
QCoro::Task<void> TextInsertionService::waitForKeyboardPermission()
{
    if (m_keyboard->open() || !m_keyboard->isPreparing())
        co_return;
    general().info(QStringLiteral("⌨️ Waiting for the desktop to allow the paste keys"));
    QElapsedTimer waited;
    waited.start();
    while (!m_keyboard->open() && m_keyboard->isPreparing() && waited.elapsed() < longestPermissionWait.count())
        co_await pause(50ms);
}

// Shift, Alt or Super still held would turn Ctrl+V into another chord that pastes nothing.
QCoro::Task<void> TextInsertionService::waitForChordBreakingModifiers()
{
    if (!m_keyboard->chordBreakingModifiersHeld())
        co_return;
    general().debug(QStringLiteral("⌨️ Waiting for Shift, Alt and Super to be released before pasting"));
    QElapsedTimer waited;
    waited.start();
    while (m_keyboard->chordBreakingModifiersHeld()) {
        if (waited.elapsed() >= longestModifierWait.count()) {
            general().notice(QStringLiteral("⚠️ Modifier keys still held, pasting anyway"));
            co_return;
        }
        co_await pause(10ms);
    }
}

// Without a way to press the paste keys the dictated text must not be lost: it stays on the
// clipboard as an ordinary entry, and the user is told to paste it.
QCoro::Task<void> TextInsertionService::leaveTextOnClipboard(const QString& text)
{
    co_await m_clipboard->setText(text, /*transient=*/false);
    general().notice(QStringLiteral("📋 No way to press the paste keys, text left on the clipboard"));
    NotificationHub::shared().post(Notifications::showTranslationNotification,
                                   {{QStringLiteral("message"), QStringLiteral("Text copied to clipboard")}});
}

QCoro::Task<void> TextInsertionService::restoreClipboard(SavedClipboard saved)
{
    for (int attempt = 1; attempt <= restoreAttempts; ++attempt) {
        // Restoring over what the user or another program copied meanwhile would destroy it.
        const bool replaced = co_await m_clipboard->replacedByOthers();
        if (replaced) {
            general().debug(QStringLiteral("📋 Clipboard changed by another program, not restoring it"));
            co_return;
        }
        const bool restored = co_await restoreOnce(saved);
        if (restored) {
            if (attempt > 1)
                general().debug(QStringLiteral("📋 Clipboard restored on attempt %1").arg(attempt));
            co_return;
        }
        if (attempt < restoreAttempts) {
            general().debug(QStringLiteral("📋 Clipboard restore attempt %1 failed, retrying in 1s...").arg(attempt));
            co_await pause(waitBetweenRestoreAttempts);
        }
    }
    general().notice(QStringLiteral("⚠️ Could not restore clipboard after %1 attempts").arg(restoreAttempts));
}

QCoro::Task<bool> TextInsertionService::restoreOnce(SavedClipboard saved)
{
    co_await m_clipboard->clear();
    if (!saved.items.isEmpty()) {
        const bool written = co_await m_clipboard->writeItem(saved.items);
        if (written)
            co_return true;
        general().debug(QStringLiteral("📋 writeObjects returned false"));
        co_return false;
    }
    if (saved.string && !saved.string->isEmpty()) {
        const bool written = co_await m_clipboard->writeString(*saved.string);
        if (!written) {
            general().debug(QStringLiteral("📋 setString returned false"));
            co_return false;
        }
    }
    co_return true;
}

} // namespace tolvane
