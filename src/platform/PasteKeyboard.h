#pragma once

#include <memory>

namespace tolvane {

// The paste chord: Ctrl+V, or Ctrl+Shift+V for terminal emulators (where Ctrl+V is a control character).
enum class PasteChord { controlV, controlShiftV };

// Synthesises the paste key presses for the focused application.
class PasteKeyboard {
public:
    virtual ~PasteKeyboard() = default;

    // False when there is no way to press keys on this desktop.
    virtual bool open() = 0;
    // True while the desktop is still being asked for the keys (its permission dialog may be up):
    // open() may turn true later.
    virtual bool isPreparing() { return false; }
    // True while the user holds Shift, Alt or Super, which would turn the chord into another one.
    virtual bool chordBreakingModifiersHeld() = 0;
    virtual void pressChord(PasteChord chord) = 0;   // modifiers, then V
    virtual void releaseChord(PasteChord chord) = 0; // V, then the modifiers
};

// The paste route the session offers (see DesktopSession): XTest on X11; on Wayland the
// compositor's virtual keyboard, else uinput when /dev/uinput is writable, else XTest for
// XWayland windows; else one whose open() is false.
std::unique_ptr<PasteKeyboard> createDesktopPasteKeyboard();
std::unique_ptr<PasteKeyboard> createXTestPasteKeyboard();
std::unique_ptr<PasteKeyboard> createUinputPasteKeyboard();
std::unique_ptr<PasteKeyboard> createUnavailablePasteKeyboard();

} // namespace tolvane
