#include "settings/LaunchAtLoginService.h"

#include "core/Logger.h"
#include "core/SharedInstance.h"

namespace tolvane {

LaunchAtLoginService& LaunchAtLoginService::shared()
{
    if (LaunchAtLoginService* installed = SharedInstance<LaunchAtLoginService>::installed())
        return *installed;
    static LaunchAtLoginService* instance = new LaunchAtLoginService(createDesktopLoginItem());
    return *instance;
}

LaunchAtLoginService::LaunchAtLoginService(std::unique_ptr<LoginItem> item, QObject* parent)
    : QObject(parent)
    , m_appService(std::move(item))
{
}

LaunchAtLoginService::~LaunchAtLoginService() = default;

bool LaunchAtLoginService::setEnabled(bool enabled)
{
    const LogHandle& log = Logger::shared().generalLogger;
    const LoginItemStatus current = m_appService->status();
    bool reached = true;
    if (enabled && current == LoginItemStatus::enabled) {
        log.info(QStringLiteral("✅ Launch at login already enabled"));
    } else if (!enabled && current == LoginItemStatus::notRegistered) {
        log.info(QStringLiteral("✅ Launch at login already disabled"));
    } else {
        try {
            if (enabled) {
                m_appService->registerItem();
                log.info(QStringLiteral("✅ Launch at login enabled successfully"));
            } else {
                m_appService->unregisterItem();
                log.info(QStringLiteral("✅ Launch at login disabled successfully"));
            }
        } catch (const std::exception&) {
            log.error(QStringLiteral("❌ Failed to ") + (enabled ? QStringLiteral("enable") : QStringLiteral("disable"))
                + QStringLiteral(" launch at login: ") + describeException(std::current_exception()));
            reached = false;
        }
    }
    emit statusChanged(m_appService->status());
    return reached;
}

} // namespace tolvane
