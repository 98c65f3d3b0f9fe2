#include "core/PreferencesStore.h"
#include "platform/DesktopSession.h"
#include "platform/EvdevKeyMonitor.h"
#include "platform/ModifierEvents.h"
#include "platform/ModifierKeys.h"
#include "platform/X11KeyMonitor.h"
#include "platform/portal/GlobalShortcutsPortal.h"
#include "platform/sway/SwayKeyBindings.h"

namespace tolvane {
namespace {

// The key route the session offers: XInput2 on X11, sway's bindings, the GlobalShortcuts
// portal, evdev for members of the `input` group.
class DesktopModifierMonitorPlatform final : public ModifierMonitorPlatform {
public:
    // Polled while no route runs, so it leaves the compositor alone.
    bool canMonitor() const override { return keyRoute() != KeyRoute::none; }

    std::unique_ptr<ModifierEventSource> startSource() override
    {
        const ModifierKey key = dictationKey();
        switch (keyRoute()) {
        case KeyRoute::x11XInput2:
            if (auto source = X11ModifierEventSource::start(key))
                return source;
            return EvdevModifierEventSource::openKeyboards(key);
        case KeyRoute::swayIpc:
            return SwayKeyBindings::start(key);
        case KeyRoute::globalShortcutsPortal:
            return GlobalShortcutsPortal::start(key);
        case KeyRoute::evdev:
            return EvdevModifierEventSource::openKeyboards(key);
        case KeyRoute::none:
            break;
        }
        return nullptr;
    }

    QString permissionInstructions() const override
    {
        return QStringLiteral("Tolvane cannot see your keyboard yet. %1 Then hold %2 to record.")
            .arg(keysMissingAdvice(probeSessionFacts({.compositor = false})), dictationKeyName(dictationKey()));
    }

private:
    static KeyRoute keyRoute() { return chooseRoutes(probeSessionFacts({.compositor = false})).keys; }
    static ModifierKey dictationKey() { return dictationKeyFromPreferences(PreferencesStore::standard()); }
};

} // namespace

std::unique_ptr<ModifierMonitorPlatform> createDesktopModifierMonitorPlatform()
{
    return std::make_unique<DesktopModifierMonitorPlatform>();
}

} // namespace tolvane
