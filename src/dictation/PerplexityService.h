#pragma once

#include "core/ServiceAddress.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tolvane {

// Hands a voice-search transcript to the web search service: builds its search page address and
// has the desktop open it in the default browser. Holds no state beyond its configuration.
class PerplexityService {
public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    static PerplexityService& shared();

    // `searchBase` is scheme and host, e.g. "https://www.perplexity.ai". A refused one makes
    // every search fail (logged).
    PerplexityService(ServiceAddress searchBase, UrlOpener opener);
    PerplexityService(const QString& searchBaseUrl, UrlOpener opener);

    // The configured host: TOLVANE_SEARCH_BASE_URL when set, else the build's default.
    static ServiceAddress configuredSearchAddress();

    // Never fails; problems are logged.
    void search(const QString& query) const;
    std::optional<QUrl> searchURL(const QString& query) const;

private:
    std::optional<AddressOverrideError> m_refusal;
    QString m_addressPrefix; // scheme, host, "/search?q="
    UrlOpener m_open;
};

// Percent-encodes `text` as UTF-8, leaving the characters allowed in a URL query as they are
// (ASCII letters and digits and !$&'()*+,-./:;=?@_~). None when the text is not valid UTF-16.
std::optional<QString> percentEncodedForQuery(const QString& text);

} // namespace tolvane
