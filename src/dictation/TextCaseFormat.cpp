#include "dictation/TextCaseFormat.h"

#include <QStringList>
#include <QTextBoundaryFinder>

namespace tolvane {
namespace {

// Words are the pieces between runs of Unicode white space (line breaks included).
QStringList words(const QString& text)
{
    QStringList result;
    QString current;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!current.isEmpty())
                result << std::exchange(current, QString());
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        result << current;
    return result;
}

// First user-perceived character upper-cased (it may grow, "ß" -> "SS"), the rest lower-cased.
QString capitalized(const QString& word)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
    const qsizetype firstEnd = graphemes.toNextBoundary();
    const qsizetype split = firstEnd > 0 ? firstEnd : word.size();
    return word.left(split).toUpper() + word.mid(split).toLower();
}

} // namespace

QString rawValue(TextCaseFormat format)
{
    switch (format) {
    case TextCaseFormat::normal: return QStringLiteral("Normal (no change)");
    case TextCaseFormat::lowercase: return QStringLiteral("lowercase");
    case TextCaseFormat::uppercase: return QStringLiteral("UPPERCASE");
    case TextCaseFormat::titleCase: return QStringLiteral("Title Case");
    case TextCaseFormat::camelCase: return QStringLiteral("camelCase");
    }
    return {};
}

QString formatDescription(TextCaseFormat format)
{
    switch (format) {
    case TextCaseFormat::normal: return QStringLiteral("Text as transcribed");
    case TextCaseFormat::lowercase: return QStringLiteral("all lowercase letters");
    case TextCaseFormat::uppercase: return QStringLiteral("ALL UPPERCASE LETTERS");
    case TextCaseFormat::titleCase: return QStringLiteral("Capitalize First Letter Of Each Word");
    case TextCaseFormat::camelCase: return QStringLiteral("camelCaseWithoutSpaces");
    }
    return {};
}

std::optional<TextCaseFormat> textCaseFormatFromRaw(const QString& raw)
{
    for (const auto format : allTextCaseFormats) {
        if (rawValue(format) == raw)
            return format;
    }
    return std::nullopt;
}

QString applyTextCase(const QString& text, TextCaseFormat format)
{
    switch (format) {
    case TextCaseFormat::normal: return text;
    case TextCaseFormat::lowercase: return text.toLower();
    case TextCaseFormat::uppercase: return text.toUpper();
    case TextCaseFormat::titleCase:
    case TextCaseFormat::camelCase: break;
    }
    const QStringList pieces = words(text);
    if (pieces.isEmpty())
        return text;
    if (format == TextCaseFormat::titleCase) {
        QStringList titled;
        for (const auto& w : pieces)
            titled << capitalized(w);
        return titled.join(QLatin1Char(' '));
    }
    QString camel = pieces.front().toLower();
    for (qsizetype i = 1; i < pieces.size(); ++i)
        camel += capitalized(pieces[i]);
    return camel;
}

} // namespace tolvane
