#pragma once

#include <QDateTime>
#include <QString>

namespace tolvane {

// "5 minutes ago", "2 days ago", "in 3 hours": the largest whole unit, spelled out.
QString relativeAge(const QDateTime& then, const QDateTime& now = QDateTime::currentDateTime());

} // namespace tolvane
