/*
 * Checks that pasteChordForWindowClass picks Ctrl+Shift+V for terminal window classes and Ctrl+V
 * for other windows or when the class is unknown.
 */
#include "dictation/PasteChordChoice.h"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(PasteChordChoice, terminalsGetControlShiftV)
{
    const struct {
        std::optional<QString> windowClass;
        PasteChord expected;
    } cases[] = {
        {std::nullopt, PasteChord::controlV},
        {QStringLiteral("firefox"), PasteChord::controlV},
        {QStringLiteral("Gnome-terminal"), PasteChord::controlShiftV},
        {QStringLiteral("konsole"), PasteChord::controlShiftV},
        {QStringLiteral("Alacritty"), PasteChord::controlShiftV},
        {QStringLiteral("kitty"), PasteChord::controlShiftV},
        {QStringLiteral("org.wezfurlong.wezterm"), PasteChord::controlShiftV},
        {QStringLiteral("terminal-notes"), PasteChord::controlV},
    };
    // "terminal-notes" expects Ctrl+V, so containing the word "terminal" is not enough. The
    // failure message names the class, or "none".
    for (const auto& c : cases)
        EXPECT_EQ(pasteChordForWindowClass(c.windowClass), c.expected) << c.windowClass.value_or("none").toStdString();
}
