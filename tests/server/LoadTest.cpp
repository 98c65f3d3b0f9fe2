// A bounded burst of mixed traffic against a real tolvane-server on 127.0.0.1 (the 60 s run with its
// figures is bench/server).
#include "LoadDriver.h"
#include "ServerTestFixture.h"

#include <QDir>
#include <QFile>

using namespace tolvane;
using namespace tolvane::test;

TEST(ServerLoadTest, FiftyClientsGetOneFittingAnswerEachAndMemoryStaysFlat)
{
    TOLVANE_FIND_MODEL(model, "ggml-tiny-q5_1.bin");
    ServerProcess server({{QStringLiteral("model"), QString::fromStdString(model)},
                          {QStringLiteral("transcription_queue"), QStringLiteral("4")},
                          {QStringLiteral("transcriptions_per_minute"), QStringLiteral("100000")}});
    QStringList emails;
    for (int i = 0; i < 5; ++i) {
        emails << QStringLiteral("load%1@example.com").arg(i);
        ASSERT_EQ(server.addUser(emails.last(), testPassword), 0);
    }
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    QTemporaryDir dir;
    QFile clip(makeSpeechFile(dir.path(), QStringLiteral("Hello there.")));
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));

    LoadOptions options;
    options.baseUrl = server.baseUrl();
    options.emails = emails;
    options.password = testPassword;
    options.authKey = ServerProcess::authKey;
    options.clip = clip.readAll();
    options.clients = 50;
    options.duration = std::chrono::seconds(20);
    options.serverPid = server.pid();
    const LoadReport report = runLoad(options);
    std::printf("%s", qPrintable(report.summary()));

    EXPECT_EQ(report.lost, 0);
    EXPECT_EQ(report.mismatched, 0);
    EXPECT_EQ(report.unexpected, 0);
    EXPECT_EQ(report.answered, report.sent);
    for (const char* kind : {"signin", "renewal", "transcription"})
        EXPECT_GT(report.okByKind.value(QLatin1String(kind)), 0) << kind;
    EXPECT_LT(report.rssEndKb - report.rssWarmKb, 64 * 1024) << "server memory grew under steady load";
    EXPECT_TRUE(server.isRunning());
    EXPECT_TRUE(QDir(server.uploadsDir()).isEmpty());
    if (HasFailure())
        std::printf("server output:\n%s\n", qPrintable(server.output().right(4000)));
}
