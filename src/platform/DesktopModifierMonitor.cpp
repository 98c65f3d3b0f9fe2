#include "platform/ModifierEvents.h"

namespace tolvane {
namespace {

// Placeholder until the X11 and evdev backends exist: nothing can be observed.
class NoModifierMonitorPlatform final : public ModifierMonitorPlatform {
public:
    bool canMonitor() const override { return false; }
    std::unique_ptr<ModifierEventSource> startSource() override { return nullptr; }
    QString permissionInstructions() const override
    {
        return QStringLiteral("Join the \"input\" group (then log in again), or use an X11 session.");
    }
};

} // namespace

std::unique_ptr<ModifierMonitorPlatform> createDesktopModifierMonitorPlatform()
{
    return std::make_unique<NoModifierMonitorPlatform>();
}

} // namespace tolvane
