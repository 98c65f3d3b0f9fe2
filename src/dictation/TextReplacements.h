#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace tolvane {

// One "spoken → written" rule: wherever the transcript says `spoken` as whole words (any case,
// any white space between its words), `written` is put in exactly as typed.
struct TextReplacement {
    QString spoken;
    QString written;

    bool operator==(const TextReplacement&) const = default;
};

using TextReplacements = std::vector<TextReplacement>;

// Applies the rules in one pass from left to right: at each place the longest spoken form that
// matches wins (the first rule among equal ones), and written forms are never matched again.
// Rules whose spoken form is blank are ignored.
QString applyReplacements(const QString& text, const TextReplacements& rules);

// The small JSON file of the rules, {"replacements": [{"spoken": …, "written": …}, …]}, which is
// also how the preference keeps them. Reading throws DecodingError for anything else.
QByteArray replacementsToJson(const TextReplacements& rules);
TextReplacements replacementsFromJson(const QByteArray& json);

} // namespace tolvane
