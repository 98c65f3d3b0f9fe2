#pragma once

#include "core/Error.h"

#include <QString>

#include <memory>

namespace tolvane {

// Registration state of the application as a login item. The numbers are stable.
enum class LoginItemStatus {
    notRegistered = 0, // not a login item
    enabled = 1, // registered and started at login
    requiresApproval = 2, // registered, but switched off outside the application
    notFound = 3, // nothing to register: the application itself cannot be found
};

QString describe(LoginItemStatus status);

// A register or unregister the desktop refused.
class LoginItemError : public Error {
public:
    explicit LoginItemError(QString description)
        : m_description(std::move(description))
    {
    }
    QString localizedDescription() const override { return m_description; }

private:
    QString m_description;
};

// How the desktop starts an application at login.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual LoginItemStatus status() const = 0;
    // Both throw LoginItemError when the desktop refuses.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/tolvane.desktop starting `executable`.
// An entry that is present but Hidden=true or X-GNOME-Autostart-enabled=false requires
// approval; an executable that does not exist (or an entry pointing at one) is not found.
std::unique_ptr<LoginItem> createXdgAutostartLoginItem(QString entryPath, QString executable);

// The autostart entry of this user for this process's own executable.
std::unique_ptr<LoginItem> createDesktopLoginItem();
QString defaultAutostartEntryPath();

} // namespace tolvane
