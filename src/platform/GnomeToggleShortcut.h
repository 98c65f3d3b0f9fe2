#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tolvane {

// GNOME before 48 has no GlobalShortcuts portal, but its Settings run a command on a custom
// keyboard shortcut: this one runs `tolvane --toggle`, which starts and stops a hands-free
// dictation. It is one entry of the `custom-keybindings` list of
// org.gnome.settings-daemon.plugins.media-keys, written only when the user asks for it, through
// `gsettings` (so it lands in whatever settings backend the session uses), and removed the same way.
namespace GnomeToggleShortcut {

inline const QString schema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
inline const QString path = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tolvane/");
// Free on a stock GNOME; the user can change it in GNOME Settings → Keyboard.
inline const QString defaultBinding = QStringLiteral("<Super><Alt>d");

// The command the shortcut runs: `tolvane --toggle`, with the full path when `tolvane` is not
// the program found on PATH.
QString toggleCommand();

// The key the shortcut is bound to; none when the shortcut is not there, or GNOME's settings
// are not installed.
QCoro::Task<std::optional<QString>> installedBinding();
// Adds (or updates) the shortcut, keeping the user's other custom shortcuts; false with a
// logged reason when gsettings or the schema is missing.
QCoro::Task<bool> install(QString binding = defaultBinding);
QCoro::Task<bool> remove();

// GVariant text of a string array ("@as []", "['/a/', '/b/']") and back.
QStringList parseStringArray(const QString& text);
QString formatStringArray(const QStringList& items);

} // namespace GnomeToggleShortcut

} // namespace tolvane
