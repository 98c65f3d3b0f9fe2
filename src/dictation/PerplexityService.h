#pragma once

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

    // `searchBaseUrl` is scheme and host, e.g. "https://www.perplexity.ai".
    PerplexityService(QString searchBaseUrl, UrlOpener opener);

    // The configured host: TOLVANE_SEARCH_BASE_URL when set (plain http only for loopback hosts),
    // else the build's default.
    static QString configuredSearchBaseUrl();

    // Never fails; problems are logged.
    void search(const QString& query) const;
    std::optional<QUrl> searchURL(const QString& query) const;

private:
    QString m_addressPrefix; // scheme, host, "/search?q="
    UrlOpener m_open;
};

// Percent-encodes `text` as UTF-8, leaving the characters allowed in a URL query as they are
// (ASCII letters and digits and !$&'()*+,-./:;=?@_~). None when the text is not valid UTF-16.
std::optional<QString> percentEncodedForQuery(const QString& text);

} // namespace tolvane
