#include "dictation/TextReplacements.h"

#include "core/JsonDecoding.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace tolvane {

namespace {

const QRegularExpression whiteSpace(QStringLiteral("\\s+"));

// The form two spellings of one phrase share: case folded, single spaces, no outer space.
QString matchKey(const QString& phrase) { return phrase.simplified().toCaseFolded(); }

} // namespace

QString applyReplacements(const QString& text, const TextReplacements& rules)
{
    QHash<QString, QString> writtenByKey;
    QStringList alternatives;
    std::vector<QString> spokenForms;
    for (const TextReplacement& rule : rules) {
        const QString key = matchKey(rule.spoken);
        if (key.isEmpty() || writtenByKey.contains(key))
            continue;
        writtenByKey.insert(key, rule.written);
        spokenForms.push_back(rule.spoken.simplified());
    }
    if (spokenForms.empty())
        return text;
    // Longest first, so that at one place the regular expression's first matching alternative is
    // the longest spoken form.
    std::stable_sort(spokenForms.begin(), spokenForms.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& spoken : spokenForms) {
        QStringList words = spoken.split(QLatin1Char(' '));
        for (QString& word : words)
            word = QRegularExpression::escape(word);
        alternatives.push_back(words.join(QStringLiteral("\\s+")));
    }
    // Whole words: no letter, digit or joining mark right before or after the match.
    const QRegularExpression pattern(QStringLiteral("(?<![\\p{L}\\p{N}\\p{M}_])(?:") + alternatives.join(QLatin1Char('|'))
                                         + QStringLiteral(")(?![\\p{L}\\p{N}\\p{M}_])"),
                                     QRegularExpression::CaseInsensitiveOption
                                         | QRegularExpression::UseUnicodePropertiesOption);
    QString result;
    qsizetype copied = 0;
    auto matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        result += writtenByKey.value(matchKey(match.captured()), match.captured());
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    return result;
}

QByteArray replacementsToJson(const TextReplacements& rules)
{
    QJsonArray list;
    for (const TextReplacement& rule : rules)
        list.append(QJsonObject{{QStringLiteral("spoken"), rule.spoken}, {QStringLiteral("written"), rule.written}});
    return QJsonDocument(QJsonObject{{QStringLiteral("replacements"), list}}).toJson(QJsonDocument::Indented);
}

TextReplacements replacementsFromJson(const QByteArray& json)
{
    const QJsonArray list = json::requireArray(json::parseObject(json), QStringLiteral("replacements"));
    TextReplacements rules;
    for (const QJsonValue& entry : list) {
        if (!entry.isObject())
            throw DecodingError(QStringLiteral("a replacement is not an object"));
        const QJsonObject object = entry.toObject();
        rules.push_back({json::requireString(object, QStringLiteral("spoken")),
                         json::requireString(object, QStringLiteral("written"))});
    }
    return rules;
}

} // namespace tolvane
