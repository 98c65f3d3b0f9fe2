#include "account/OpenAIEndpointSettings.h"

#include "core/PreferencesStore.h"
#include "core/ServiceAddress.h"

namespace tolvane {

namespace {

QString trimmedPreference(const PreferencesStore& preferences, const QString& key)
{
    return preferences.stringValue(key).value_or(QString()).trimmed();
}

} // namespace

QString EndpointSettingError::localizedDescription() const
{
    return QStringLiteral("The endpoint “%1” is not allowed: use https, or http only to this computer (localhost). "
                          "Correct it in Settings → API Keys.")
        .arg(m_endpoint);
}

OpenAIEndpointSettings OpenAIEndpointSettings::read(const PreferencesStore& preferences)
{
    return {trimmedPreference(preferences, endpointKey), trimmedPreference(preferences, transcriptionModelKey),
            trimmedPreference(preferences, translationModelKey)};
}

std::optional<QUrl> OpenAIEndpointSettings::baseUrl() const
{
    if (endpoint.isEmpty())
        return std::nullopt;
    const QUrl url(endpoint, QUrl::StrictMode);
    if (!isSecureOrLoopback(url) || url.hasQuery() || url.hasFragment())
        throw EndpointSettingError(endpoint);
    return url;
}

bool OpenAIEndpointSettings::acceptsNoKey() const
{
    if (endpoint.isEmpty())
        return false;
    const QUrl url(endpoint, QUrl::StrictMode);
    return isSecureOrLoopback(url) && isLoopbackHost(url);
}

std::optional<QString> endpointProblem(const QString& endpoint)
{
    try {
        OpenAIEndpointSettings{endpoint.trimmed(), {}, {}}.baseUrl();
    } catch (const EndpointSettingError&) {
        return QStringLiteral("Use an https address, or http only to this computer (localhost).");
    }
    return std::nullopt;
}

QUrl openAICompatibleUrl(const QUrl& base, const QString& pathAfterVersion)
{
    QString path = base.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return appendPath(base, path.endsWith(QLatin1String("/v1")) ? pathAfterVersion : QStringLiteral("/v1") + pathAfterVersion);
}

} // namespace tolvane
