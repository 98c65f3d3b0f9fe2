#pragma once

#include "platform/ModifierEvents.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tolvane {

class TextInsertionService;

// Watches the modifier keys of the whole desktop and turns flag changes into edge events
// for the dictation controller, following the "dictationKey" preference as it changes. One
// shared instance, bound to the main thread.
// Also types finished dictations into the focused application (the insertion half).
class KeyboardService : public QObject {
    Q_OBJECT
public:
    static KeyboardService& shared();

    explicit KeyboardService(std::unique_ptr<ModifierMonitorPlatform> platform, QObject* parent = nullptr);
    ~KeyboardService() override;

    // Installs the observer when monitoring is possible and none is installed yet.
    void startMonitoring();
    // Removes the observer so that a later startMonitoring installs a fresh one.
    void removeMonitor();
    bool isMonitoring() const { return m_eventMonitor != nullptr; }
    // The route of the installed monitor, for diagnostics: "X11 XInput2", "sway IPC bindings", "evdev" or "none".
    QString monitorBackend() const;
    // Where the desktop binds the key itself (the GlobalShortcuts portal): the key it bound, as
    // it describes it; empty elsewhere or before the user chose one.
    QString desktopBoundKey() const;

    bool isTrusted() const;
    // Shows how to allow monitoring; returns true when it is already allowed.
    bool requestAccessibilityPermission();
    QString permissionInstructions() const;

    // The chosen dictation key as the keyboard names it ("Right Ctrl"), and the hint
    // built from it ("Hold Right Ctrl to record").
    QString dictationKeyName() const;
    QString holdToRecordText() const;

    // Edge detection of one flags-changed event.
    void handleFlagsChanged(quint64 flags);
    // Called from a modifierFlagsChanged listener: the dictation key press being reported is the
    // listener's (the settings window's key check), so neither it nor its release starts or ends
    // a dictation. A press that began a dictation already is not taken.
    void takeCurrentKeyPress();

    std::function<void(bool optionHeld, bool shiftHeld)> onFnKeyPressed;
    std::function<void(bool optionHeld)> onFnKeyReleased;
    std::function<void(bool pressed)> onCommandKeyChanged;
    std::function<void(bool pressed)> onOptionKeyChanged;
    std::function<void(bool pressed)> onShiftKeyChanged;
    std::function<void()> onFnCtrlPressed;

    // Pastes `text` into the focused application and puts the clipboard back; never fails.
    QCoro::Task<void> insertText(QString text);
    // Replaces the desktop's insertion (made on first use) with another one.
    void setTextInsertion(std::unique_ptr<TextInsertionService> insertion);

signals:
    // Every flag set the running monitor reports, before edge detection (the settings
    // window's dictation-key check listens to it).
    void modifierFlagsChanged(quint64 flags);
    void desktopBoundKeyChanged(const QString& key);

private:
    std::unique_ptr<ModifierMonitorPlatform> m_platform;
    std::unique_ptr<TextInsertionService> m_insertion;
    std::unique_ptr<ModifierEventSource> m_eventMonitor;
    bool m_delivering = false;
    bool m_fnKeyPressed = false;
    bool m_keyPressTaken = false;
    bool m_commandKeyPressed = false;
    bool m_optionKeyPressed = false;
    bool m_controlKeyPressed = false;
    bool m_shiftKeyPressed = false;
};

} // namespace tolvane
