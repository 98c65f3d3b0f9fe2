#pragma once

#include <QString>

namespace tolvane {

// The first `maxCharacters` user-perceived characters of `text`, followed by "..." when the text
// is longer. Characters are grapheme clusters, so an emoji or an accented letter is never cut.
QString textPreview(const QString& text, int maxCharacters = 50);

} // namespace tolvane
