#pragma once

#include "platform/ModifierEvents.h"
#include "platform/ModifierKeys.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <memory>

namespace tolvane {

// The dictation key through the desktop's GlobalShortcuts portal (KDE Plasma, GNOME 48+,
// Hyprland): one shortcut, "dictate", offered with the dictation key as its preferred trigger;
// the desktop's own dialog binds it. Activated is the press, Deactivated the release. The
// session token is always the same, so the desktop keeps the binding the user made.
class GlobalShortcutsPortal final : public ModifierEventSource {
    Q_OBJECT
public:
    static inline const QString shortcutId = QStringLiteral("dictate");
    static inline const QString sessionToken = QStringLiteral("tolvane");

    // Starts the session and the binding asynchronously; failures are logged.
    static std::unique_ptr<GlobalShortcutsPortal> start(ModifierKey dictationKey,
                                                        const QDBusConnection& bus = QDBusConnection::sessionBus());
    ~GlobalShortcutsPortal() override;
    QString routeName() const override { return QStringLiteral("GlobalShortcuts portal"); }
    QString boundTrigger() const override { return m_trigger; }

    // The portal's form of a key ("Control_R"): XDG shortcut triggers name keys by keysym.
    static QString preferredTrigger(ModifierKey key);

    // Qt D-Bus delivers signals to public slots only: Activated, Deactivated, ShortcutsChanged.
public slots:
    void onPortalSignal(const QDBusMessage& message);

private:
    GlobalShortcutsPortal(QDBusConnection bus, ModifierKey key);
    void createSession();
    void bindShortcuts();
    void takeTrigger(const QVariantMap& results);
    QVariant shortcutsArgument() const;
    void setPressed(bool pressed);

    QDBusConnection m_bus;
    ModifierKey m_key;
    QString m_session;
    QString m_trigger;
    bool m_pressed = false;
};

} // namespace tolvane
