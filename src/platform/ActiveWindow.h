#pragma once

#include <QString>

#include <optional>

namespace tolvane {

// The class name (WM_CLASS) of the window that has the focus on X11, read through
// _NET_ACTIVE_WINDOW. None elsewhere (Wayland, no window manager, no display).
std::optional<QString> activeWindowClassName();

} // namespace tolvane
