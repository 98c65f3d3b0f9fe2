#include "core/LogText.h"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(LogExcerpt, CutsAfterFiftyUserPerceivedCharacters)
{
    const QString fifty(50, QLatin1Char('a'));
    const QString flag = QStringLiteral("🇫🇷"); // one character, four UTF-16 units
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {QString(), QString()},
        {fifty, fifty},
        {fifty + QLatin1Char('b'), fifty + QStringLiteral("...")},
        {QString(49, QLatin1Char('a')) + flag, QString(49, QLatin1Char('a')) + flag},
        {QString(49, QLatin1Char('a')) + flag + flag, QString(49, QLatin1Char('a')) + flag + QStringLiteral("...")},
        {QString(50, QLatin1Char('e')).replace(QLatin1Char('e'), QStringLiteral("e\u0301")) + QLatin1Char('x'),
         QString(50, QLatin1Char('e')).replace(QLatin1Char('e'), QStringLiteral("e\u0301")) + QStringLiteral("...")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logExcerpt(c.input, QStringLiteral("...")), c.expected) << c.input.toStdString();
}

TEST(LogExcerpt, UsesTheGivenEllipsis)
{
    EXPECT_EQ(logExcerpt(QString(51, QLatin1Char('a'))), QString(50, QLatin1Char('a')) + QStringLiteral("…"));
}
