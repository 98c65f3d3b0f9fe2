#include "core/UrlError.h"

namespace tolvane {

QString UrlError::localizedDescription() const
{
    switch (m_code) {
    case cancelled: return QStringLiteral("cancelled");
    case badURL: return QStringLiteral("unsupported URL");
    case timedOut: return QStringLiteral("The request timed out.");
    case unsupportedURL: return QStringLiteral("unsupported URL");
    case cannotFindHost: return QStringLiteral("A server with the specified hostname could not be found.");
    case cannotConnectToHost: return QStringLiteral("Could not connect to the server.");
    case networkConnectionLost: return QStringLiteral("The network connection was lost.");
    case dnsLookupFailed: return QStringLiteral("A server with the specified hostname could not be found.");
    case httpTooManyRedirects: return QStringLiteral("too many HTTP redirects");
    case resourceUnavailable: return QStringLiteral("The requested resource is unavailable.");
    case notConnectedToInternet: return QStringLiteral("The Internet connection appears to be offline.");
    case badServerResponse: return QStringLiteral("The server returned a bad response.");
    case secureConnectionFailed:
        return QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
    }
    return QStringLiteral("The operation couldn’t be completed. (%1 error %2.)").arg(domain()).arg(m_code);
}

bool UrlError::isConnectivityFailure() const
{
    switch (m_code) {
    case timedOut:
    case cannotFindHost:
    case cannotConnectToHost:
    case networkConnectionLost:
    case dnsLookupFailed:
    case notConnectedToInternet:
        return true;
    default:
        return false;
    }
}

int urlErrorCode(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    switch (error) {
    case E::TimeoutError:
    case E::ProxyTimeoutError:
        return UrlError::timedOut;
    case E::HostNotFoundError:
    case E::ProxyNotFoundError:
        return UrlError::cannotFindHost;
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
        return UrlError::cannotConnectToHost;
    case E::RemoteHostClosedError:
    case E::ProxyConnectionClosedError:
    case E::UnknownNetworkError:
        return UrlError::networkConnectionLost;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
        return UrlError::notConnectedToInternet;
    case E::OperationCanceledError:
        return UrlError::cancelled;
    case E::SslHandshakeFailedError:
        return UrlError::secureConnectionFailed;
    case E::TooManyRedirectsError:
        return UrlError::httpTooManyRedirects;
    case E::InsecureRedirectError:
    case E::ProtocolUnknownError:
        return UrlError::unsupportedURL;
    default:
        return UrlError::badServerResponse;
    }
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    const int value = int(error);
    // 1-99: connection level; 101-199: proxy (Qt's own numbering of NetworkError).
    return (value >= 1 && value <= 99) || (value >= 101 && value <= 199);
}

} // namespace tolvane
