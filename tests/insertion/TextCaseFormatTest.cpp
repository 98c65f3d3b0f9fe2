/*
 * Table-driven tests of applyTextCase for each TextCaseFormat, and of the mapping between formats
 * and their raw names. The cases show that normal returns input unchanged and that lowercase and
 * uppercase keep every space and line break. Title case splits on any whitespace, including
 * Unicode spaces and line separators, and joins words with single spaces. camelCase joins words
 * with nothing between them. Title and camel case recase whole graphemes, so combining marks and
 * multi-code-point emoji stay attached.
 */
#include "dictation/TextCaseFormat.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

struct CaseExample {
    const char* name;
    TextCaseFormat format;
    QString input;
    QString expected;
};

class TextCaseTransform : public ::testing::TestWithParam<CaseExample> {};

TEST_P(TextCaseTransform, recases)
{
    // Each case needs exactly one call, and its name appears in the generated test name.
    EXPECT_EQ(applyTextCase(GetParam().input, GetParam().format), GetParam().expected);
}

using F = TextCaseFormat;
// "e" + combining acute; a family emoji (one grapheme of several code points); a flag.
const QString eAcuteCombining = QStringLiteral("e\u0301");
const QString family = QStringLiteral("👨‍👩‍👧");

// Title case upper-cases the first grapheme of a word and lowers the rest: "ßtraße" gives
// "SStraße", and "«bonjour»" keeps its lower b because « has no case. camelCase lowers the first
// word and keeps punctuation inside its word, so "hello, world." gives "hello,World.". Input that
// is only whitespace comes back as given under both formats. A word that starts with an emoji
// keeps the emoji and lowers the rest, so "🎉TIME" gives "🎉time".
INSTANTIATE_TEST_SUITE_P(
    Examples, TextCaseTransform,
    ::testing::Values(
        CaseExample{"normalUnchanged", F::normal, QStringLiteral(" hELLo \n wORLD "), QStringLiteral(" hELLo \n wORLD ")},
        CaseExample{"lowercaseAccented", F::lowercase, QStringLiteral("ÉCOLE"), QStringLiteral("école")},
        CaseExample{"lowercaseKeepsSpacing", F::lowercase, QStringLiteral("A  B\nC\t"), QStringLiteral("a  b\nc\t")},
        CaseExample{"uppercaseKeepsLineBreaks", F::uppercase, QStringLiteral("one\ntwo\r\nthree"),
                    QStringLiteral("ONE\nTWO\r\nTHREE")},
        CaseExample{"uppercaseSharpS", F::uppercase, QStringLiteral("straße"), QStringLiteral("STRASSE")},
        CaseExample{"titleCollapsesWhitespace", F::titleCase, QStringLiteral("hello   wORLD\nfoo"),
                    QStringLiteral("Hello World Foo")},
        CaseExample{"titleTabsAndUnicodeSpaces", F::titleCase, QStringLiteral("\tone\u2003two\u2028three "),
                    QStringLiteral("One Two Three")},
        CaseExample{"titleOnlySpaces", F::titleCase, QStringLiteral("   "), QStringLiteral("   ")},
        CaseExample{"titleEmpty", F::titleCase, QString(), QString()},
        CaseExample{"titleSharpSFirst", F::titleCase, QStringLiteral("ßtraße"), QStringLiteral("SStraße")},
        CaseExample{"titlePunctuationStays", F::titleCase, QStringLiteral("«bonjour» l'ami"),
                    QStringLiteral("«bonjour» L'ami")},
        CaseExample{"camelBasic", F::camelCase, QStringLiteral("Hello big World"), QStringLiteral("helloBigWorld")},
        CaseExample{"camelCommaStaysWithWord", F::camelCase, QStringLiteral("hello, world."),
                    QStringLiteral("hello,World.")},
        CaseExample{"camelOnlySpacesAndBreaks", F::camelCase, QStringLiteral(" \n "), QStringLiteral(" \n ")},
        CaseExample{"camelSingleWord", F::camelCase, QStringLiteral("ÉCOLE"), QStringLiteral("école")},
        // Combining marks belong to the first character and are not split from it.
        CaseExample{"titleCombiningMark", F::titleCase, eAcuteCombining + QStringLiteral("TÉ cole"),
                    QStringLiteral("E\u0301té Cole")},
        CaseExample{"camelCombiningMark", F::camelCase, QStringLiteral("la ") + eAcuteCombining + QStringLiteral("COLE"),
                    QStringLiteral("laE\u0301cole")},
        CaseExample{"titleEmojiWord", F::titleCase, family + QStringLiteral(" party 🎉TIME"),
                    family + QStringLiteral(" Party 🎉time")},
        CaseExample{"camelEmojiWord", F::camelCase, QStringLiteral("go 🇩🇪 TEAM"), QStringLiteral("go🇩🇪Team")},
        CaseExample{"uppercaseEmojiUntouched", F::uppercase, family + QStringLiteral("ok"), family + QStringLiteral("OK")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextCaseFormatValues, rawValuesRoundTripAndOnlyExactOnesName)
{
    // The raw names are listed in the order of allTextCaseFormats. The size assertion comes first
    // so the indexed loop stays in range.
    const QStringList raws{QStringLiteral("Normal (no change)"), QStringLiteral("lowercase"), QStringLiteral("UPPERCASE"),
                           QStringLiteral("Title Case"), QStringLiteral("camelCase")};
    ASSERT_EQ(std::size(allTextCaseFormats), static_cast<size_t>(raws.size()));
    for (size_t i = 0; i < std::size(allTextCaseFormats); ++i) {
        EXPECT_EQ(rawValue(allTextCaseFormats[i]), raws[i]);
        EXPECT_EQ(textCaseFormatFromRaw(raws[i]), allTextCaseFormats[i]);
    }
    // Lookup is exact and case-sensitive, and the empty string maps to no format.
    EXPECT_EQ(textCaseFormatFromRaw(QStringLiteral("title case")), std::nullopt);
    EXPECT_EQ(textCaseFormatFromRaw(QStringLiteral("Uppercase")), std::nullopt);
    EXPECT_EQ(textCaseFormatFromRaw(QString()), std::nullopt);
    EXPECT_EQ(formatDescription(TextCaseFormat::camelCase), QStringLiteral("camelCaseWithoutSpaces"));
}

} // namespace
