#pragma once

#include <QObject>

namespace tolvane {

// Reports that the machine woke from sleep: logind's PrepareForSleep(false) on the system
// bus. Without a system bus or logind it never fires.
class SleepWakeMonitor : public QObject {
    Q_OBJECT
public:
    explicit SleepWakeMonitor(QObject* parent = nullptr);

signals:
    void didWake();

private slots:
    void onPrepareForSleep(bool goingToSleep);
};

} // namespace tolvane
