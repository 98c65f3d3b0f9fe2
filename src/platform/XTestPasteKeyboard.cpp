#include "platform/PasteKeyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <optional>

namespace tolvane {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Our own connection to the X server: key events injected through XTest reach the focused
// client like real ones, while Qt's connection keeps serving the clipboard.
class XTestPasteKeyboard final : public PasteKeyboard {
public:
    // The X server keeps injected keys down after their client is gone: quitting between the
    // chord's press and release would leave Ctrl held for the whole desktop.
    ~XTestPasteKeyboard() override
    {
        if (m_held)
            releaseChord(*m_held);
    }

    bool open() override
    {
        if (!m_display)
            m_display.reset(XOpenDisplay(nullptr));
        if (!m_display)
            return false;
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        return XTestQueryExtension(m_display.get(), &eventBase, &errorBase, &major, &minor);
    }

    bool chordBreakingModifiersHeld() override
    {
        if (!m_display)
            return false;
        static constexpr std::array<KeySym, 8> breaking{XK_Shift_L, XK_Shift_R, XK_Alt_L,   XK_Alt_R,
                                                        XK_Super_L, XK_Super_R, XK_Meta_L, XK_Meta_R};
        char keys[32] = {};
        XQueryKeymap(m_display.get(), keys);
        for (const KeySym symbol : breaking) {
            const KeyCode code = XKeysymToKeycode(m_display.get(), symbol);
            if (code != 0 && (keys[code / 8] & (1 << (code % 8))))
                return true;
        }
        return false;
    }

    void pressChord(PasteChord chord) override
    {
        if (!m_display)
            return;
        fake(XK_Control_L, true);
        if (chord == PasteChord::controlShiftV)
            fake(XK_Shift_L, true);
        fakeV(true);
        XFlush(m_display.get());
        m_held = chord;
    }

    void releaseChord(PasteChord chord) override
    {
        if (!m_display)
            return;
        fakeV(false);
        if (chord == PasteChord::controlShiftV)
            fake(XK_Shift_L, false);
        fake(XK_Control_L, false);
        XFlush(m_display.get());
        m_held.reset();
    }

private:
    void fake(KeySym symbol, bool down)
    {
        const KeyCode code = XKeysymToKeycode(m_display.get(), symbol);
        if (code != 0)
            XTestFakeKeyEvent(m_display.get(), code, down ? True : False, CurrentTime);
    }

    // Layouts without a Latin "v" still have the key where V sits on a US keyboard; applications
    // match Ctrl+V on it.
    void fakeV(bool down)
    {
        static constexpr KeyCode usKeyboardV = 55;
        KeyCode code = XKeysymToKeycode(m_display.get(), XK_v);
        if (code == 0)
            code = usKeyboardV;
        XTestFakeKeyEvent(m_display.get(), code, down ? True : False, CurrentTime);
    }

    std::unique_ptr<Display, DisplayCloser> m_display;
    std::optional<PasteChord> m_held; // pressed and not yet released
};

} // namespace

std::unique_ptr<PasteKeyboard> createXTestPasteKeyboard() { return std::make_unique<XTestPasteKeyboard>(); }

} // namespace tolvane
