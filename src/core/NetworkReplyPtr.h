#pragma once

#include <QNetworkReply>

#include <memory>

namespace tolvane {

// Owns a network reply and hands it to the event loop for deletion: a reply may still be inside one
// of its own signals when its owner lets go of it.
struct NetworkReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

using NetworkReplyPtr = std::unique_ptr<QNetworkReply, NetworkReplyDeleter>;

} // namespace tolvane
