#pragma once

#include <QNetworkAccessManager>
#include <QPointer>

#include <memory>

namespace tolvane {

// How every client owns its network manager: made on first use in the client's thread, and
// deleted with the client, or with the application object when that goes first (shared
// instances outlive it, and a network manager must not outlive Qt).
class NetworkManagerHolder {
public:
    NetworkManagerHolder() = default;
    ~NetworkManagerHolder();
    NetworkManagerHolder(const NetworkManagerHolder&) = delete;
    NetworkManagerHolder& operator=(const NetworkManagerHolder&) = delete;

    QNetworkAccessManager& get();

private:
    QPointer<QNetworkAccessManager> m_manager;           // the one in use
    std::unique_ptr<QNetworkAccessManager> m_unparented; // made where no application object lives
};

} // namespace tolvane
