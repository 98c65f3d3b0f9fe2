#pragma once

#include <QString>

namespace tolvane {

// Texts quoted from the user are cut to their first `limit` user-perceived characters,
// with an ellipsis when anything was cut.
QString logExcerpt(const QString& text, int limit = 50);

} // namespace tolvane
