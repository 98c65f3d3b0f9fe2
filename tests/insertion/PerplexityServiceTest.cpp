/*
 * Tests how PerplexityService turns a spoken query into a search address of the form base +
 * "/search?q=", hands it to an injected opener, and logs the result. Each parameterised case calls
 * both search and searchURL, which pins the opened address and the pure result to the same value.
 * Blank queries give no address and open nothing, and so do queries that cannot be encoded and
 * bases that do not parse. The base address can also come from TOLVANE_SEARCH_BASE_URL, and an
 * unsafe value there is refused.
 */
#include "dictation/PerplexityService.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

struct SearchCase {
    const char* name;
    QString query;
    std::optional<QString> expectedAddress; // fully encoded
};

class SearchAddress : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchAddress, isBuiltFromTheTrimmedEncodedQuery)
{
    QList<QUrl> opened;
    // The opener records each address instead of launching anything, and returns true to report
    // success.
    PerplexityService service(QStringLiteral("https://search.example"), [&](const QUrl& url) {
        opened << url;
        return true;
    });
    test::LogCapture logs;

    service.search(GetParam().query);

    // This is compared against what search actually opened, so the two paths cannot drift apart.
    const auto url = service.searchURL(GetParam().query);
    ASSERT_EQ(url.has_value(), GetParam().expectedAddress.has_value());
    if (!url) {
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_TRUE(logs.contains(QStringLiteral("⚠️ Empty query, not opening Perplexity")));
        return;
    }
    EXPECT_EQ(url->toString(QUrl::FullyEncoded), *GetParam().expectedAddress);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.front().toString(QUrl::FullyEncoded), *GetParam().expectedAddress);
    // The log shows the query as spoken, surrounding spaces included.
    EXPECT_TRUE(logs.contains(QStringLiteral("🔍 Opening Perplexity search: ") + GetParam().query));
}

INSTANTIATE_TEST_SUITE_P(
    Queries, SearchAddress,
    ::testing::Values(
        SearchCase{"onlySpacesAndBreaks", QStringLiteral("  \n\t \r\n "), std::nullopt},
        SearchCase{"empty", QString(), std::nullopt},
        SearchCase{"surroundingSpacesTrimmed", QStringLiteral("  weather today \n"),
                   QStringLiteral("https://search.example/search?q=weather%20today")},
        SearchCase{"accentsAndSpaces", QStringLiteral("café crème à Paris"),
                   QStringLiteral("https://search.example/search?q=caf%C3%A9%20cr%C3%A8me%20%C3%A0%20Paris")},
        SearchCase{"queryCharactersKept", QStringLiteral("salt & pepper = taste? a/b:c@d!$'()*+,;~"),
                   QStringLiteral("https://search.example/search?q=salt%20&%20pepper%20=%20taste?%20a/b:c@d!$'()*+,;~")},
        SearchCase{"fragmentPercentAndBracketsEncoded", QStringLiteral("100% #1 [x] {y} \"z\" <w> a|b\\c^d`"),
                   QStringLiteral("https://search.example/search?q=100%25%20%231%20%5Bx%5D%20%7By%7D%20%22z%22%20%3Cw%3E%20a%7Cb%5Cc%5Ed%60")},
        SearchCase{"innerLineBreakEncoded", QStringLiteral("two\nlines"),
                   QStringLiteral("https://search.example/search?q=two%0Alines")},
        SearchCase{"emoji", QStringLiteral("🎉 party"), QStringLiteral("https://search.example/search?q=%F0%9F%8E%89%20party")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PerplexityService, logShowsFirstFiftyCharactersOfTheUntrimmedQuery)
{
    PerplexityService service(QStringLiteral("https://search.example"), [](const QUrl&) { return true; });
    // The query is 3 spaces plus 60 'q', 63 characters in all. The log shows its first 50
    // characters, leading spaces included, followed by "...", so the log line is cut from the
    // untrimmed text.
    const QString query = QStringLiteral("   ") + QString(60, QLatin1Char('q'));
    test::LogCapture logs;
    service.search(query);
    EXPECT_TRUE(logs.contains(QStringLiteral("🔍 Opening Perplexity search: ") + query.left(50) + QStringLiteral("...")));
}

TEST(PerplexityService, unencodableQueryAndUnparseableAddressOpenNothing)
{
    int opened = 0;
    const auto opener = [&](const QUrl&) { return ++opened, true; };
    test::LogCapture logs;

    PerplexityService service(QStringLiteral("https://search.example"), opener);
    // 0xD800 is a lone high surrogate with no valid UTF-8 form, so the encoding step has to fail.
    const QString loneSurrogate = QStringLiteral("abc") + QChar(0xD800);
    service.search(loneSurrogate);
    EXPECT_TRUE(logs.contains(QStringLiteral("❌ Failed to encode query for URL")));

    // The space in the host makes the built address unparseable, and the log shows that address as
    // built. Both services share one counter, which must stay at 0.
    PerplexityService badHost(QStringLiteral("https://bad host"), opener);
    badHost.search(QStringLiteral("x"));
    EXPECT_TRUE(logs.contains(QStringLiteral("❌ Failed to create URL from: https://bad host/search?q=x")));
    EXPECT_EQ(opened, 0);
}

TEST(PerplexityService, hostComesFromTheEnvironmentWhenSafe)
{
    const struct {
        QByteArray value;
        QString expected; // empty: refused, so no search page opens
    } cases[] = {
        {"", QStringLiteral("https://www.perplexity.ai/search?q=hi")},
        {"https://search.example.org", QStringLiteral("https://search.example.org/search?q=hi")},
        {"http://127.0.0.1:8123", QStringLiteral("http://127.0.0.1:8123/search?q=hi")},
        {"http://search.example.org", QString()},
    };
    for (const auto& c : cases) {
        // configuredSearchAddress is read after the variable is set in each round, so each service
        // sees that round's value.
        qputenv("TOLVANE_SEARCH_BASE_URL", c.value);
        int opened = 0;
        const PerplexityService service(PerplexityService::configuredSearchAddress(), [&](const QUrl&) {
            ++opened;
            return true;
        });
        const auto url = service.searchURL(QStringLiteral("hi"));
        EXPECT_EQ(url ? url->toString() : QString(), c.expected) << c.value.constData();
        if (c.expected.isEmpty()) {
            test::LogCapture log;
            service.search(QStringLiteral("hi"));
            EXPECT_EQ(opened, 0);
            // The refusal log must name the variable, so a user can tell which setting blocked the
            // search.
            EXPECT_TRUE(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("TOLVANE_SEARCH_BASE_URL")));
        }
    }
    // Unset afterwards so that later tests get the default host.
    qunsetenv("TOLVANE_SEARCH_BASE_URL");
}

} // namespace
