#include "core/LogText.h"

#include <QTextBoundaryFinder>

namespace tolvane {

QString logExcerpt(const QString& text, const QString& ellipsis, int limit)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (graphemes.toNextBoundary() != -1) {
        if (++count == limit) {
            const qsizetype end = graphemes.position();
            return end < text.size() ? text.left(end) + ellipsis : text;
        }
    }
    return text;
}

} // namespace tolvane
