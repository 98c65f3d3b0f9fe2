// The adapters of the routes the session offers, as chosen in one place.
#include "platform/Clipboard.h"
#include "platform/DesktopSession.h"
#include "platform/PasteKeyboard.h"
#include "platform/SecretStore.h"
#include "platform/WaylandClipboard.h"
#include "platform/portal/RemoteDesktopPasteKeyboard.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/VirtualKeyboard.h"

namespace tolvane {

std::unique_ptr<PasteKeyboard> createDesktopPasteKeyboard()
{
    const SessionFacts facts = probeSessionFacts({.keys = false});
    switch (chooseRoutes(facts).paste) {
    case PasteRoute::remoteDesktopPortal:
        return createRemoteDesktopPasteKeyboard(facts.remoteDesktopPortal, makeSecretServiceStore());
    case PasteRoute::virtualKeyboard:
        if (auto keyboard = createVirtualPasteKeyboard())
            return keyboard;
        break;
    case PasteRoute::uinput:
        return createUinputPasteKeyboard();
    case PasteRoute::xtest:
    case PasteRoute::xwaylandXTest:
        return createXTestPasteKeyboard();
    case PasteRoute::none:
        break;
    }
    return createUnavailablePasteKeyboard();
}

std::unique_ptr<ClipboardAccess> createDesktopClipboard()
{
    switch (chooseRoutes(probeSessionFacts({.keys = false, .portals = false})).clipboard) {
    case ClipboardRoute::extDataControl:
    case ClipboardRoute::wlrDataControl:
        if (auto clipboard = createDataControlClipboard())
            return clipboard;
        break;
    case ClipboardRoute::wlClipboardTools:
        return createWaylandClipboard();
    case ClipboardRoute::qt:
    case ClipboardRoute::none:
        break;
    }
    // Refused to a background Wayland client, but the best left to try.
    return createQtClipboard();
}

} // namespace tolvane
