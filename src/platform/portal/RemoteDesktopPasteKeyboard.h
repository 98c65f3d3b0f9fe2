#pragma once

#include "platform/PasteKeyboard.h"

#include <QDBusConnection>

#include <memory>

namespace tolvane {

class SecretStore;

// Keycodes as the RemoteDesktop portal takes them (evdev numbering).
namespace PortalKeycode {
inline constexpr int leftControl = 29;
inline constexpr int leftShift = 42;
inline constexpr int v = 47;
} // namespace PortalKeycode

// The paste chord through the desktop's RemoteDesktop portal (GNOME, KDE): one session asking
// for the keyboard only, started as soon as the keyboard is made so that the desktop asks the
// user once, at start. Where the portal persists permissions (version 2), the restore token is
// kept in the keyring and the next start asks nothing.
// `portalVersion` is the interface's version property; `secrets` may be null (no persistence).
std::unique_ptr<PasteKeyboard> createRemoteDesktopPasteKeyboard(uint portalVersion, std::shared_ptr<SecretStore> secrets,
                                                                const QDBusConnection& bus = QDBusConnection::sessionBus());

} // namespace tolvane
