#include "platform/XTestKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tolvane::test {

struct XTestKeyboard::Connection {
    Display* display = nullptr;
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

XTestKeyboard::XTestKeyboard() : m_connection(std::make_unique<Connection>())
{
    m_connection->display = XOpenDisplay(nullptr);
}

XTestKeyboard::~XTestKeyboard()
{
    for (const QByteArray& name : std::set<QByteArray>(m_held))
        release(name.constData());
}

bool XTestKeyboard::connected() const { return m_connection->display != nullptr; }

bool XTestKeyboard::hasKey(const char* keysymName) const
{
    const KeySym keysym = XStringToKeysym(keysymName);
    return connected() && keysym != NoSymbol && XKeysymToKeycode(m_connection->display, keysym) != 0;
}

bool XTestKeyboard::press(const char* keysymName) { return send(keysymName, true); }

bool XTestKeyboard::isDown(const char* keysymName) const
{
    if (!hasKey(keysymName))
        return false;
    const KeyCode keycode = XKeysymToKeycode(m_connection->display, XStringToKeysym(keysymName));
    char keys[32] = {};
    XQueryKeymap(m_connection->display, keys);
    return keys[keycode / 8] & (1 << (keycode % 8));
}

bool XTestKeyboard::release(const char* keysymName) { return send(keysymName, false); }

bool XTestKeyboard::send(const char* keysymName, bool down)
{
    if (!hasKey(keysymName))
        return false;
    Display* display = m_connection->display;
    const KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(keysymName));
    if (!XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime))
        return false;
    XSync(display, False);
    if (down)
        m_held.insert(keysymName);
    else
        m_held.erase(keysymName);
    return true;
}

} // namespace tolvane::test
