#pragma once

#include "platform/Clipboard.h"

namespace tolvane {

bool waylandClipboardToolsInstalled();
// The Wayland clipboard through wl-copy and wl-paste. wl-copy offers one MIME type per
// copy, so a restore puts back the plain text when there was some, else the first format.
std::unique_ptr<ClipboardAccess> createWaylandClipboard();

} // namespace tolvane
