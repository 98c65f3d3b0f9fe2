#include "platform/X11KeyMonitor.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace tolvane {
namespace {

constexpr int singleInput = 0;
// XF86XK_Fn: the evdev-derived keysym range starts at 0x10081000.
constexpr KeySym fnKeysym = 0x10081000 + 0x1D0;

std::optional<ModifierKey> modifierKeyForKeysym(KeySym keysym)
{
    switch (keysym) {
    case XK_Control_L: return ModifierKey::LeftControl;
    case XK_Control_R: return ModifierKey::RightControl;
    case XK_Alt_L:
    case XK_Meta_L: return ModifierKey::LeftAlt;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: // the right Alt key of layouts where it is AltGr
    case XK_Mode_switch: return ModifierKey::RightAlt;
    case XK_Super_L: return ModifierKey::LeftSuper;
    case XK_Super_R: return ModifierKey::RightSuper;
    case XK_Shift_L: return ModifierKey::LeftShift;
    case XK_Shift_R: return ModifierKey::RightShift;
    case XK_Menu:
    case XF86XK_MenuKB: return ModifierKey::Menu;
    case fnKeysym: return ModifierKey::Fn;
    default: return std::nullopt;
    }
}

struct XFreer {
    void operator()(void* data) const { XFree(data); }
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay(const QByteArray& displayName)
{
    return DisplayPtr(XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData()));
}

// The XInput extension's major opcode when the server speaks XInput 2.2 or later.
std::optional<int> xinput2Opcode(Display* display)
{
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError))
        return std::nullopt;
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success)
        return std::nullopt;
    if (major < 2 || (major == 2 && minor < 2))
        return std::nullopt;
    return opcode;
}

} // namespace

struct X11ModifierEventSource::Connection {
    DisplayPtr display;
    int xinputOpcode = 0;
};

X11ModifierEventSource::X11ModifierEventSource(std::unique_ptr<Connection> connection, ModifierKey dictationKey)
    : m_connection(std::move(connection)), m_state(dictationKey)
{
    Display* display = m_connection->display.get();
    loadKeymap();

    unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(maskBits, XI_RawKeyPress);
    XISetMask(maskBits, XI_RawKeyRelease);
    XIEventMask mask{};
    // Master devices only: every slave's key arrives once through its master.
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(maskBits);
    mask.mask = maskBits;
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    takeHeldKeys();

    m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11ModifierEventSource::readEvents);
    // Events Xlib already queued while setting up would not wake the notifier; read them once
    // the caller has connected to flagsChanged.
    QMetaObject::invokeMethod(this, &X11ModifierEventSource::readEvents, Qt::QueuedConnection);
}

X11ModifierEventSource::~X11ModifierEventSource()
{
    m_notifier.reset();
}

std::unique_ptr<X11ModifierEventSource> X11ModifierEventSource::start(ModifierKey dictationKey,
                                                                      const QByteArray& displayName)
{
    auto connection = std::make_unique<Connection>();
    connection->display = openDisplay(displayName);
    if (!connection->display)
        return nullptr;
    const auto opcode = xinput2Opcode(connection->display.get());
    if (!opcode)
        return nullptr;
    connection->xinputOpcode = *opcode;
    return std::unique_ptr<X11ModifierEventSource>(new X11ModifierEventSource(std::move(connection), dictationKey));
}

bool X11ModifierEventSource::serverHasXInput2(const QByteArray& displayName)
{
    const DisplayPtr display = openDisplay(displayName);
    return display && xinput2Opcode(display.get()).has_value();
}

void X11ModifierEventSource::loadKeymap()
{
    Display* display = m_connection->display.get();
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    m_keyForKeycode.fill(std::nullopt);
    int symsPerKeycode = 0;
    const std::unique_ptr<KeySym, XFreer> keysyms(
        XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &symsPerKeycode));
    if (!keysyms || symsPerKeycode < 1)
        return;
    for (int keycode = minKeycode; keycode <= maxKeycode && keycode < int(m_keyForKeycode.size()); ++keycode) {
        // The unshifted symbol names the key as printed on it.
        const KeySym keysym = keysyms.get()[(keycode - minKeycode) * symsPerKeycode];
        m_keyForKeycode[keycode] = modifierKeyForKeysym(keysym);
    }
}

void X11ModifierEventSource::takeHeldKeys()
{
    char keys[32] = {};
    XQueryKeymap(m_connection->display.get(), keys);
    std::set<ModifierKey> down;
    for (int keycode = 0; keycode < int(m_keyForKeycode.size()); ++keycode) {
        if ((keys[keycode / 8] & (1 << (keycode % 8))) && m_keyForKeycode[keycode])
            down.insert(*m_keyForKeycode[keycode]);
    }
    // Keys already held when monitoring starts count, without being reported as changes.
    m_state.replaceInput(singleInput, down);
}

void X11ModifierEventSource::readEvents()
{
    Display* display = m_connection->display.get();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            loadKeymap();
            continue;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_connection->xinputOpcode)
            continue;
        if (!XGetEventData(display, cookie))
            continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            handleKey(raw->detail, cookie->evtype == XI_RawKeyPress);
        }
        XFreeEventData(display, cookie);
    }
}

void X11ModifierEventSource::handleKey(int keycode, bool down)
{
    if (keycode < 0 || keycode >= int(m_keyForKeycode.size()) || !m_keyForKeycode[keycode])
        return;
    if (m_state.setKey(singleInput, *m_keyForKeycode[keycode], down))
        emit flagsChanged(m_state.flags());
}

} // namespace tolvane
