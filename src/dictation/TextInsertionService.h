#pragma once

#include "platform/Clipboard.h"
#include "platform/PasteKeyboard.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

// Types finished dictations into the focused application: the text goes on the clipboard, one
// synthesised paste chord follows, and the user's previous clipboard contents are put back.
// Runs on the main thread; the waits keep its event loop (and so the clipboard) serving.
class TextInsertionService {
public:
    using WindowClassLookup = std::function<std::optional<QString>()>;

    TextInsertionService(std::unique_ptr<ClipboardAccess> clipboard, std::unique_ptr<PasteKeyboard> keyboard,
                         WindowClassLookup focusedWindowClass);
    ~TextInsertionService();

    // The desktop's own clipboard, key synthesis and focused-window lookup.
    static std::unique_ptr<TextInsertionService> createForDesktop();

    // Never fails; every problem is logged.
    QCoro::Task<void> insertText(QString text);
    QCoro::Task<void> pasteViaClipboard(QString text);
    QCoro::Task<void> restoreClipboard(SavedClipboard saved);
    QCoro::Task<bool> restoreOnce(SavedClipboard saved);

    static constexpr std::chrono::milliseconds waitBeforeKeyPress{50};
    static constexpr std::chrono::milliseconds waitBetweenKeyDownAndUp{10};
    static constexpr std::chrono::milliseconds waitBeforeRestore{100};
    static constexpr int restoreAttempts = 3;
    static constexpr std::chrono::milliseconds waitBetweenRestoreAttempts{1000};
    // How long the paste waits for the user to let go of Shift, Alt and Super.
    static constexpr std::chrono::milliseconds longestModifierWait{5000};
    // How long a first paste waits for the user to answer the desktop's permission dialog.
    static constexpr std::chrono::milliseconds longestPermissionWait{60'000};

private:
    QCoro::Task<void> waitForChordBreakingModifiers();
    QCoro::Task<void> waitForKeyboardPermission();
    QCoro::Task<void> leaveTextOnClipboard(const QString& text);

    std::unique_ptr<ClipboardAccess> m_clipboard;
    std::unique_ptr<PasteKeyboard> m_keyboard;
    WindowClassLookup m_focusedWindowClass;
};

} // namespace tolvane
