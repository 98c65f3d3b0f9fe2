#include "dictation/TextPreview.h"

#include <QTextBoundaryFinder>

namespace tolvane {

QString textPreview(const QString& text, int maxCharacters)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int count = 0; count < maxCharacters; ++count) {
        const qsizetype next = graphemes.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    if (graphemes.toNextBoundary() < 0)
        return text;
    return text.left(end) + QStringLiteral("...");
}

} // namespace tolvane
