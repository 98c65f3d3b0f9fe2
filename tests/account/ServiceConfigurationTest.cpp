#include "account/ServiceConfiguration.h"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(ServiceConfigurationTest, OnlyHttpsOrLoopbackHttpIsAccepted)
{
    struct Case {
        const char* url;
        bool accepted;
    };
    for (const Case& c : {Case{"https://api.example.com", true}, Case{"http://127.0.0.1:8080", true},
                          Case{"http://localhost:1234", true}, Case{"http://[::1]:99", true},
                          Case{"http://127.9.9.9", true}, Case{"http://example.com", false},
                          Case{"http://10.0.0.1", false}, Case{"http://localhost.evil.com", false},
                          Case{"ftp://127.0.0.1", false}, Case{"https://", false}}) {
        EXPECT_EQ(ServiceConfiguration::isAcceptableBaseUrl(QUrl(QString::fromUtf8(c.url))), c.accepted) << c.url;
    }
}

TEST(ServiceConfigurationTest, EnvironmentOverridesTheBuiltInHosts)
{
    const ServiceConfiguration builtIn = ServiceConfiguration::fromEnvironment();
    EXPECT_EQ(builtIn.openAIBaseUrl.scheme(), QStringLiteral("https"));

    qputenv("TOLVANE_OPENAI_BASE_URL", "http://127.0.0.1:9999");
    qputenv("TOLVANE_WEB_BASE_URL", "http://example.com"); // refused: plain http to a remote host
    qputenv("TOLVANE_AUTH_KEY", "pk-override");
    const ServiceConfiguration overridden = ServiceConfiguration::fromEnvironment();
    qunsetenv("TOLVANE_OPENAI_BASE_URL");
    qunsetenv("TOLVANE_WEB_BASE_URL");
    qunsetenv("TOLVANE_AUTH_KEY");

    EXPECT_EQ(overridden.openAIBaseUrl, QUrl(QStringLiteral("http://127.0.0.1:9999")));
    EXPECT_EQ(overridden.webBaseUrl, builtIn.webBaseUrl);
    EXPECT_EQ(overridden.authKey, QStringLiteral("pk-override"));
    EXPECT_EQ(appendPath(QUrl(QStringLiteral("https://h.example/")), QStringLiteral("/api/translate")),
              QUrl(QStringLiteral("https://h.example/api/translate")));
}
