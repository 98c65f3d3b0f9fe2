#include "core/JsonDecoding.h"
#include "dictation/TextReplacements.h"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

struct ReplacementCase {
    const char* what;
    QString text;
    QString expected;
};

const TextReplacements rules = {
    {QStringLiteral("tolvane"), QStringLiteral("Tolvane")},
    {QStringLiteral("new york"), QStringLiteral("NYC")},
    {QStringLiteral("new york city"), QStringLiteral("New York City")},
    {QStringLiteral("york city"), QStringLiteral("York (city)")},
    {QStringLiteral("cat"), QStringLiteral("dog")},
    {QStringLiteral("dog"), QStringLiteral("cat")},
    {QStringLiteral("c plus plus"), QStringLiteral("C++")},
    {QStringLiteral("a.b"), QStringLiteral("a-b")},
    {QStringLiteral("ms"), QStringLiteral("Ms.")},
    {QStringLiteral("  "), QStringLiteral("blank rules are ignored")},
    {QStringLiteral("TOLVANE"), QStringLiteral("a later duplicate loses")},
    {QStringLiteral("jörg"), QStringLiteral("Jörg")},
};

} // namespace

TEST(TextReplacements, replaceWholeWordsAndPhrasesAsTyped)
{
    const ReplacementCase cases[] = {
        {"any case, written as typed", QStringLiteral("I use TolVane daily"), QStringLiteral("I use Tolvane daily")},
        {"not inside a word", QStringLiteral("tolvanes and cats scatter"), QStringLiteral("tolvanes and cats scatter")},
        {"punctuation around a match", QStringLiteral("(tolvane), \"cat\"! cat's cat."),
         QStringLiteral("(Tolvane), \"dog\"! dog's dog.")},
        {"the longest phrase at a place wins", QStringLiteral("New York City is big"), QStringLiteral("New York City is big")},
        {"a shorter phrase where the longer does not fit", QStringLiteral("new york state"),
         QStringLiteral("NYC state")},
        {"overlapping phrases: the earlier one", QStringLiteral("in new york city hall"),
         QStringLiteral("in New York City hall")},
        {"an overlap starting later is not matched inside", QStringLiteral("old york city"),
         QStringLiteral("old York (city)")},
        {"written forms are not replaced again", QStringLiteral("cat and dog"), QStringLiteral("dog and cat")},
        {"any white space inside a phrase", QStringLiteral("new\n  York"), QStringLiteral("NYC")},
        {"symbols in the spoken form are literal", QStringLiteral("c plus plus, a.b and axb"),
         QStringLiteral("C++, a-b and axb")},
        {"a match at the ends", QStringLiteral("cat"), QStringLiteral("dog")},
        {"digits are part of a word", QStringLiteral("cat9 9cat ms2"), QStringLiteral("cat9 9cat ms2")},
        {"letters beyond ASCII", QStringLiteral("JÖRG und jörgen"), QStringLiteral("Jörg und jörgen")},
        {"nothing to replace", QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(applyReplacements(c.text, rules), c.expected) << c.what;
    EXPECT_EQ(applyReplacements(QStringLiteral("cat"), {}), QStringLiteral("cat"));
}

TEST(TextReplacements, jsonFileRoundTripsAndRefusesOtherShapes)
{
    const QByteArray json = replacementsToJson(rules);
    EXPECT_EQ(replacementsFromJson(json), rules);
    EXPECT_TRUE(replacementsFromJson(replacementsToJson({})).empty());
    for (const char* bad : {"", "[]", "{}", "{\"replacements\": {}}", "{\"replacements\": [1]}",
                            "{\"replacements\": [{\"spoken\": \"a\"}]}", "{\"replacements\": [{\"spoken\": 1, \"written\": \"b\"}]}"})
        EXPECT_THROW(replacementsFromJson(bad), DecodingError) << bad;
}
