#include "account/ServiceConfiguration.h"

#include "core/Logger.h"

#include <QHostAddress>

namespace tolvane {

namespace {

QUrl baseUrl(const char* variable, const char* builtIn)
{
    const QUrl fallback(QString::fromUtf8(builtIn));
    const QString override = qEnvironmentVariable(variable).trimmed();
    if (override.isEmpty())
        return fallback;
    const QUrl url(override, QUrl::StrictMode);
    if (!url.isValid() || !ServiceConfiguration::isAcceptableBaseUrl(url)) {
        Logger::shared().generalLogger.notice(QStringLiteral("⚠️ Ignoring %1: only https or http to a loopback host is accepted")
                                                 .arg(QString::fromLatin1(variable)));
        return fallback;
    }
    return url;
}

} // namespace

ServiceConfiguration ServiceConfiguration::fromEnvironment()
{
    ServiceConfiguration configuration;
    configuration.webBaseUrl = baseUrl("TOLVANE_WEB_BASE_URL", TOLVANE_DEFAULT_WEB_BASE_URL);
    configuration.authBaseUrl = baseUrl("TOLVANE_AUTH_BASE_URL", TOLVANE_DEFAULT_AUTH_BASE_URL);
    configuration.openAIBaseUrl = baseUrl("TOLVANE_OPENAI_BASE_URL", TOLVANE_DEFAULT_OPENAI_BASE_URL);
    const QString key = qEnvironmentVariable("TOLVANE_AUTH_KEY");
    configuration.authKey = key.isEmpty() ? QString::fromUtf8(TOLVANE_DEFAULT_AUTH_KEY) : key;
    return configuration;
}

bool ServiceConfiguration::isAcceptableBaseUrl(const QUrl& url)
{
    if (url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QUrl appendPath(const QUrl& base, const QString& pathAndQuery)
{
    QString text = base.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return QUrl(text + pathAndQuery, QUrl::TolerantMode);
}

} // namespace tolvane
