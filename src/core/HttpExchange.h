#pragma once

#include "core/Cancellation.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace tolvane {

// What came back from one HTTP exchange. `status` is empty when the answer was not HTTP.
struct HttpResponse {
    std::optional<int> status;
    QByteArray body;
};

struct HttpTimeouts {
    std::chrono::milliseconds inactivity; // no bytes moving for this long fails the request
    std::chrono::milliseconds total;      // the whole exchange, upload included
};

// Sends one request and collects the answer. Transport failures throw UrlError (a timeout
// is UrlError::timedOut); HTTP error statuses are answers, not failures. A cancelled token aborts
// the exchange, upload included, with UrlError::cancelled.
QCoro::Task<HttpResponse> sendHttpRequest(QNetworkAccessManager& manager, QNetworkRequest request,
                                          QByteArray method, QByteArray body, HttpTimeouts timeouts,
                                          CancellationToken cancellation = {});

// The answer body as UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

} // namespace tolvane
