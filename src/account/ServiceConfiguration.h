#pragma once

#include <QString>
#include <QUrl>

namespace tolvane {

// Where the service and OpenAI live. Build-time defaults, overridden at run time by
// TOLVANE_WEB_BASE_URL, TOLVANE_AUTH_BASE_URL, TOLVANE_AUTH_KEY and TOLVANE_OPENAI_BASE_URL
// (self-hosting, tests). Only https is accepted, or plain http to a loopback host.
struct ServiceConfiguration {
    QUrl webBaseUrl;
    QUrl authBaseUrl;
    QString authKey; // publishable key of the authentication service
    QUrl openAIBaseUrl;

    static ServiceConfiguration fromEnvironment();

    // True for https URLs, and for http URLs whose host is a loopback address.
    static bool isAcceptableBaseUrl(const QUrl& url);
};

// A base URL followed directly by a path (and query).
QUrl appendPath(const QUrl& base, const QString& pathAndQuery);

} // namespace tolvane
