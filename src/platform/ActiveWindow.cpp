#include "platform/ActiveWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace tolvane {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
struct XFreer {
    void operator()(void* p) const { XFree(p); }
};

std::optional<Window> activeWindow(Display* display)
{
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &remaining, &raw);
    std::unique_ptr<unsigned char, XFreer> data(raw);
    if (status != Success || type != XA_WINDOW || format != 32 || count != 1)
        return std::nullopt;
    const Window window = *reinterpret_cast<const Window*>(data.get());
    if (window == None)
        return std::nullopt;
    return window;
}

} // namespace

std::optional<QString> activeWindowClassName()
{
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return std::nullopt;
    const auto window = activeWindow(display.get());
    if (!window)
        return std::nullopt;
    XClassHint hint{};
    if (!XGetClassHint(display.get(), *window, &hint))
        return std::nullopt;
    std::unique_ptr<char, XFreer> name(hint.res_name), cls(hint.res_class);
    if (!cls)
        return std::nullopt;
    return QString::fromLocal8Bit(cls.get());
}

} // namespace tolvane
