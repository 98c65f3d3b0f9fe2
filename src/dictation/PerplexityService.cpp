#include "dictation/PerplexityService.h"

#include "core/Logger.h"
#include "core/LogText.h"
#include "core/SharedInstance.h"

#include <QDesktopServices>

#ifndef TOLVANE_SEARCH_BASE_URL_DEFAULT
#define TOLVANE_SEARCH_BASE_URL_DEFAULT "https://www.perplexity.ai"
#endif

namespace tolvane {
namespace {

const LogHandle& transcription() { return Logger::shared().transcriptionLogger; }

// Trimming with Unicode white space and line breaks, as the words of a query are split.
QString trimmedQuery(const QString& query) { return query.trimmed(); }

QString withoutTrailingSlash(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

std::optional<QString> percentEncodedForQuery(const QString& text)
{
    if (!QStringView(text).isValidUtf16())
        return std::nullopt;
    // toPercentEncoding keeps ASCII letters, digits and -._~; the rest of the query set is added.
    static const QByteArray alsoAllowed = QByteArrayLiteral("!$&'()*+,/:;=?@");
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(alsoAllowed));
}

PerplexityService& PerplexityService::shared()
{
    if (PerplexityService* installed = SharedInstance<PerplexityService>::installed())
        return *installed;
    static PerplexityService service(configuredSearchAddress(),
                                     [](const QUrl& url) { return QDesktopServices::openUrl(url); });
    return service;
}

PerplexityService::PerplexityService(const QString& searchBaseUrl, UrlOpener opener)
    : m_addressPrefix(withoutTrailingSlash(searchBaseUrl) + QStringLiteral("/search?q=")), m_open(std::move(opener))
{
}

PerplexityService::PerplexityService(ServiceAddress searchBase, UrlOpener opener)
    : PerplexityService(searchBase.refusal() ? QString() : searchBase.url().toString(), std::move(opener))
{
    m_refusal = searchBase.refusal();
}

ServiceAddress PerplexityService::configuredSearchAddress()
{
    return ServiceAddress::fromEnvironment("TOLVANE_SEARCH_BASE_URL", QString::fromUtf8(TOLVANE_SEARCH_BASE_URL_DEFAULT));
}

std::optional<QUrl> PerplexityService::searchURL(const QString& query) const
{
    const QString trimmed = trimmedQuery(query);
    if (trimmed.isEmpty())
        return std::nullopt;
    if (m_refusal) {
        transcription().error(QStringLiteral("❌ Not searching: ") + m_refusal->localizedDescription());
        return std::nullopt;
    }
    const auto encoded = percentEncodedForQuery(trimmed);
    if (!encoded) {
        transcription().error(QStringLiteral("❌ Failed to encode query for URL"));
        return std::nullopt;
    }
    const QString address = m_addressPrefix + *encoded;
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        transcription().error(QStringLiteral("❌ Failed to create URL from: ") + address);
        return std::nullopt;
    }
    return url;
}

void PerplexityService::search(const QString& query) const
{
    if (trimmedQuery(query).isEmpty()) {
        transcription().notice(QStringLiteral("⚠️ Empty query, not opening Perplexity"));
        return;
    }
    transcription().info(QStringLiteral("🔍 Opening Perplexity search: ") + logExcerpt(query, QStringLiteral("...")));
    if (const auto url = searchURL(query); url && m_open)
        m_open(*url);
}

} // namespace tolvane
