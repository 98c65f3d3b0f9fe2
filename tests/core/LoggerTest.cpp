#include "core/Logger.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

LogEntry entryAgo(int seconds, LogLevel level, QString message, QString subsystem = QStringLiteral("com.tolvane.app"))
{
    return {QDateTime::currentDateTime().addSecs(-seconds), std::move(subsystem), QStringLiteral("General"), level,
            std::move(message)};
}

class FailingEnumerationStore : public LogStore {
public:
    void append(LogEntry) override {}
    std::optional<std::vector<LogEntry>> entriesSince(const QDateTime&) const override { return std::nullopt; }
};

} // namespace

TEST(RecentLogs, LinesCarryTimeLevelCategoryAndMessage)
{
    const test::LogCapture capture;
    Logger::shared().audioLogger.debug(QStringLiteral("🎤 one"));
    Logger::shared().keyboardLogger.info(QStringLiteral("✅ two"));
    Logger::shared().transcriptionLogger.notice(QStringLiteral("⚠️ three"));
    Logger::shared().generalLogger.error(QStringLiteral("❌ four"));
    EXPECT_EQ(capture.lines(), (QStringList{"[DEBUG] [Audio] 🎤 one", "[INFO] [Keyboard] ✅ two",
                                            "[NOTICE] [Transcription] ⚠️ three", "[ERROR] [General] ❌ four"}));

    const QString text = Logger::shared().recentLogs(30);
    static const QRegularExpression line(QStringLiteral(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[ERROR\] \[General\] ❌ four$)"),
                                         QRegularExpression::MultilineOption);
    EXPECT_TRUE(line.match(text).hasMatch()) << text.toStdString();
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
}

TEST(RecentLogs, KeepsOnlyOwnSubsystemInsideTheWindowOldestFirst)
{
    MemoryLogStore store;
    store.append(entryAgo(180, LogLevel::Info, QStringLiteral("too old")));
    store.append(entryAgo(100, LogLevel::Info, QStringLiteral("first")));
    store.append(entryAgo(90, LogLevel::Info, QStringLiteral("from a library"), QStringLiteral("org.qt-project.qt")));
    store.append(entryAgo(10, LogLevel::Fault, QStringLiteral("second\nspans two lines")));

    const QString text = formatRecentLogs(&store, QStringLiteral("com.tolvane.app"), 2);
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3) << text.toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("[INFO] [General] first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("[FAULT] [General] second")));
    EXPECT_EQ(lines[2], QStringLiteral("spans two lines"));
}

TEST(RecentLogs, QtMessagesAreRecordedButNotListed)
{
    Logger::captureQtMessages();
    qWarning("a library warning that must stay out");
    const auto all = MemoryLogStore::shared().entriesSince(QDateTime::currentDateTime().addSecs(-5));
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const LogEntry& e) {
        return e.message.contains(QStringLiteral("must stay out"));
    }));
    EXPECT_FALSE(Logger::shared().recentLogs(30).contains(QStringLiteral("must stay out")));
}

TEST(RecentLogs, BracketedTexts)
{
    MemoryLogStore empty;
    EXPECT_EQ(formatRecentLogs(&empty, QStringLiteral("com.tolvane.app"), 30),
              QStringLiteral("[No logs found in the last 30 minutes]"));
    EXPECT_EQ(formatRecentLogs(nullptr, QStringLiteral("com.tolvane.app"), 30),
              QStringLiteral("[Could not access log store]"));
    FailingEnumerationStore failing;
    EXPECT_EQ(formatRecentLogs(&failing, QStringLiteral("com.tolvane.app"), 30),
              QStringLiteral("[Could not retrieve log entries]"));
}

TEST(MemoryLogStore, ForgetsEntriesOlderThanItsRetention)
{
    MemoryLogStore store(/*retentionSeconds=*/3600);
    store.append(entryAgo(7200, LogLevel::Info, QStringLiteral("two hours ago")));
    store.append(entryAgo(1800, LogLevel::Info, QStringLiteral("half an hour ago")));
    const auto entries = store.entriesSince(QDateTime::currentDateTime().addDays(-1));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().message, QStringLiteral("half an hour ago"));
}
