#pragma once

#include <QString>

namespace tolvane {

// Characters as the user perceives them (grapheme clusters), untrimmed.
qsizetype perceivedCharacterCount(const QString& text);
// Pieces between white space and line breaks; 0 for blank text.
qsizetype wordCount(const QString& text);

} // namespace tolvane
