#include "dictation/PasteChordChoice.h"

#include <QStringList>

namespace tolvane {

bool isTerminalWindowClass(const QString& windowClass)
{
    // WM_CLASS class names (lower-cased) of terminal emulators that paste with Ctrl+Shift+V.
    static const QStringList terminals{
        QStringLiteral("gnome-terminal"),    QStringLiteral("gnome-terminal-server"),
        QStringLiteral("org.gnome.terminal"), QStringLiteral("org.gnome.console"),
        QStringLiteral("kgx"),               QStringLiteral("org.gnome.ptyxis"),
        QStringLiteral("ptyxis"),            QStringLiteral("konsole"),
        QStringLiteral("org.kde.konsole"),   QStringLiteral("yakuake"),
        QStringLiteral("xfce4-terminal"),    QStringLiteral("mate-terminal"),
        QStringLiteral("lxterminal"),        QStringLiteral("qterminal"),
        QStringLiteral("terminator"),        QStringLiteral("tilix"),
        QStringLiteral("com.gexperts.tilix"), QStringLiteral("guake"),
        QStringLiteral("tilda"),             QStringLiteral("sakura"),
        QStringLiteral("terminology"),       QStringLiteral("alacritty"),
        QStringLiteral("kitty"),             QStringLiteral("wezterm"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("foot"),
        QStringLiteral("footclient"),        QStringLiteral("st"),
        QStringLiteral("st-256color"),       QStringLiteral("ghostty"),
        QStringLiteral("com.mitchellh.ghostty"),
    };
    return terminals.contains(windowClass.trimmed().toLower());
}

PasteChord pasteChordForWindowClass(const std::optional<QString>& windowClass)
{
    return windowClass && isTerminalWindowClass(*windowClass) ? PasteChord::controlShiftV : PasteChord::controlV;
}

} // namespace tolvane
