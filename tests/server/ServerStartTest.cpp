// Settings that would expose the server or leak over plain http keep it from starting.
#include "ServerTestFixture.h"

using namespace tolvane::test;

TEST(ServerStartTest, UnsafeOrBrokenSettingsAreRefusedAtStart)
{
    struct Case {
        const char* what;
        QMap<QString, QString> settings;
        const char* explanation;
    };
    const QList<Case> cases{
        {"plain http beyond loopback", {{QStringLiteral("listen"), QStringLiteral("0.0.0.0:0")}}, "plain http"},
        {"http public address", {{QStringLiteral("public_url"), QStringLiteral("http://tolvane.example.org")}},
         "public_url must be https"},
        {"http translation upstream",
         {{QStringLiteral("translation_url"), QStringLiteral("http://translate.example.org/v1/chat/completions")}},
         "translation_url"},
        {"host that only begins like a loopback address",
         {{QStringLiteral("translation_url"), QStringLiteral("http://127.example.org/v1/chat/completions")}},
         "translation_url"},
        {"no publishable key", {{QStringLiteral("auth_key"), QString()}}, "auth_key must be set"},
        {"misspelt setting", {{QStringLiteral("max_uplaod_bytes"), QStringLiteral("1")}}, "unknown setting"},
        {"limit out of range", {{QStringLiteral("max_upload_bytes"), QStringLiteral("-5")}}, "max_upload_bytes"},
        {"missing model", {{QStringLiteral("model"), QStringLiteral("/nonexistent/ggml-none.bin")}}, "ggml-none.bin"},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.settings);
        EXPECT_FALSE(server.start()) << c.what;
        EXPECT_TRUE(server.output().contains(QLatin1String(c.explanation))) << c.what << ": " << server.output().toStdString();
    }
}
