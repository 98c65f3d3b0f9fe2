#include "core/ServiceAddress.h"

#include "core/Logger.h"

#include <QHostAddress>

namespace tolvane {

bool isSecureOrLoopback(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackHost(url);
}

bool isLoopbackHost(const QUrl& url)
{
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString AddressOverrideError::localizedDescription() const
{
    return QStringLiteral("%1 is set to “%2”, which is not allowed: use https, or http only to this machine "
                          "(localhost). Correct or unset %1.")
        .arg(m_variable, m_value);
}

ServiceAddress ServiceAddress::fromEnvironment(const char* variable, const QString& builtIn)
{
    const QString value = qEnvironmentVariable(variable).trimmed();
    if (value.isEmpty())
        return ServiceAddress(QUrl(builtIn));
    ServiceAddress address(QUrl(value, QUrl::StrictMode));
    if (!isSecureOrLoopback(address.m_url)) {
        address.m_refusal.emplace(QString::fromLatin1(variable), value);
        address.m_url.clear();
        Logger::shared().generalLogger.error(QStringLiteral("❌ ") + address.m_refusal->localizedDescription());
    }
    return address;
}

QUrl ServiceAddress::url() const
{
    if (m_refusal)
        throw *m_refusal;
    return m_url;
}

QUrl ServiceAddress::withPath(const QString& pathAndQuery) const { return appendPath(url(), pathAndQuery); }

QUrl appendPath(const QUrl& base, const QString& pathAndQuery)
{
    QString text = base.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return QUrl(text + pathAndQuery, QUrl::TolerantMode);
}

} // namespace tolvane
