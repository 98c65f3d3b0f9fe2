#include "core/PreferencesStore.h"
#include "platform/EvdevKeyMonitor.h"
#include "platform/ModifierEvents.h"
#include "platform/ModifierKeys.h"
#include "platform/X11KeyMonitor.h"

namespace tolvane {
namespace {

// An X11 session: the X server is the desktop's own, not a compatibility server under Wayland,
// whose raw events would only show keys typed into X clients.
bool inX11Session()
{
    return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY");
}

// X11 XInput2 in an X11 session, evdev keyboards elsewhere (or when the X server lacks XInput2).
class DesktopModifierMonitorPlatform final : public ModifierMonitorPlatform {
public:
    bool canMonitor() const override
    {
        if (inX11Session() && X11ModifierEventSource::serverHasXInput2())
            return true;
        return EvdevModifierEventSource::anyReadableKeyboard(dictationKey());
    }

    std::unique_ptr<ModifierEventSource> startSource() override
    {
        const ModifierKey key = dictationKey();
        if (inX11Session()) {
            if (auto source = X11ModifierEventSource::start(key))
                return source;
        }
        return EvdevModifierEventSource::openKeyboards(key);
    }

    QString permissionInstructions() const override
    {
        return QStringLiteral("Tolvane cannot see your keyboard yet. Add yourself to the \"input\" group "
                              "(sudo usermod -aG input $USER), then log out and in again, or use an X11 session. "
                              "Then hold %1 to record.")
            .arg(dictationKeyName(dictationKey()));
    }

private:
    static ModifierKey dictationKey() { return dictationKeyFromPreferences(PreferencesStore::standard()); }
};

} // namespace

std::unique_ptr<ModifierMonitorPlatform> createDesktopModifierMonitorPlatform()
{
    return std::make_unique<DesktopModifierMonitorPlatform>();
}

} // namespace tolvane
