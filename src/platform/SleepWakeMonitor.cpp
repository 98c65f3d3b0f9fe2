#include "platform/SleepWakeMonitor.h"

#include <QDBusConnection>

namespace tolvane {

SleepWakeMonitor::SleepWakeMonitor(QObject* parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                SLOT(onPrepareForSleep(bool)));
}

void SleepWakeMonitor::onPrepareForSleep(bool goingToSleep)
{
    if (!goingToSleep)
        emit didWake();
}

} // namespace tolvane
