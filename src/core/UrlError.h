#pragma once

#include "core/Error.h"

#include <QNetworkReply>

namespace tolvane {

// A transport failure of URL loading, with the codes the network clients reason about
// (the well-known URL-loading error codes, so retry rules read as designed).
class UrlError : public Error {
public:
    enum Code : int {
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        secureConnectionFailed = -1200,
    };

    explicit UrlError(int code) : m_code(code) {}

    static QString domain() { return QStringLiteral("NSURLErrorDomain"); }
    int code() const { return m_code; }
    QString localizedDescription() const override;

    // Timeouts and connectivity failures, which a later attempt may overcome.
    bool isConnectivityFailure() const;

private:
    int m_code;
};

// The URL-loading code for a transport error reported by Qt Network.
int urlErrorCode(QNetworkReply::NetworkError error);

// True for Qt Network errors that mean the exchange itself failed (as opposed to an HTTP
// answer with an error status, which Qt also reports as an error).
bool isTransportError(QNetworkReply::NetworkError error);

} // namespace tolvane
