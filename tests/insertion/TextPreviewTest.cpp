#include "dictation/TextPreview.h"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(TextPreview, cutsAfterFiftyUserPerceivedCharacters)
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
        EXPECT_EQ(textPreview(c.input), c.expected) << c.input.toStdString();
}
