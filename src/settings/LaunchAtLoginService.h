#pragma once

#include "platform/LoginItem.h"

#include <QObject>

#include <memory>

namespace tolvane {

// Turns the "Launch at Login" switch into the desktop's login-item registration. The
// registration itself is the truth: nothing is remembered here, status() reads it back.
// Main thread only; the registration is one small local file, written synchronously.
class LaunchAtLoginService : public QObject {
    Q_OBJECT
public:
    static LaunchAtLoginService& shared();

    explicit LaunchAtLoginService(std::unique_ptr<LoginItem> item, QObject* parent = nullptr);
    ~LaunchAtLoginService() override;

    LoginItemStatus status() const { return m_appService->status(); }
    // On means enabled; every other status counts as off.
    bool isEnabled() const { return status() == LoginItemStatus::enabled; }

    // True when the wanted state was reached or already held; false (with an error log line)
    // when the desktop refused. Never throws.
    bool setEnabled(bool enabled);

signals:
    // After every setEnabled, with the status read back.
    void statusChanged(tolvane::LoginItemStatus status);

private:
    std::unique_ptr<LoginItem> m_appService;
};

} // namespace tolvane
