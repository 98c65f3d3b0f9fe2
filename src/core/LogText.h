#pragma once

#include <QString>

namespace tolvane {

// Texts quoted from the user are cut to their first `limit` user-perceived characters (so an
// emoji or an accented letter is never split), followed by `ellipsis` when anything was cut.
QString logExcerpt(const QString& text, const QString& ellipsis = QStringLiteral("…"), int limit = 50);

} // namespace tolvane
