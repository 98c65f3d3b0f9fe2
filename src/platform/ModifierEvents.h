#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace tolvane {

// Modifier state as one set of flags. The dictation key plays the Fn role; Control is any
// other Ctrl key, Option is Alt, Command is Super.
namespace ModifierFlag {
inline constexpr quint64 shift = 0x20000;
inline constexpr quint64 control = 0x40000;
inline constexpr quint64 option = 0x80000;
inline constexpr quint64 command = 0x100000;
inline constexpr quint64 fn = 0x800000;
} // namespace ModifierFlag

// A running system-wide observer of modifier keys. Emits the full flag set whenever a
// modifier key goes down or up; destroying it removes the observer.
class ModifierEventSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The route it observes through, for diagnostics: "X11 XInput2", "evdev", ….
    virtual QString routeName() const { return QStringLiteral("other"); }
    // The key the desktop bound for us where the desktop does the binding (a portal), as it
    // describes it; empty otherwise or before the user chose.
    virtual QString boundTrigger() const { return {}; }

signals:
    void flagsChanged(quint64 flags);
    void boundTriggerChanged(const QString& trigger);
};

// How this desktop lets Tolvane observe modifier keys.
class ModifierMonitorPlatform {
public:
    virtual ~ModifierMonitorPlatform() = default;
    // True when some backend can observe the keys (the counterpart of being trusted).
    virtual bool canMonitor() const = 0;
    // Starts an observer; null when none could be started.
    virtual std::unique_ptr<ModifierEventSource> startSource() = 0;
    // What the user can do to allow monitoring, for the permission prompt.
    virtual QString permissionInstructions() const = 0;
};

// The desktop's own: X11 XInput2 raw events when an X server answers, evdev keyboards otherwise.
std::unique_ptr<ModifierMonitorPlatform> createDesktopModifierMonitorPlatform();

} // namespace tolvane
