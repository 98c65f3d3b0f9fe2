#include "history/RelativeAge.h"

#include <QCoreApplication>

#include <cmath>

namespace tolvane {
namespace {

QString unitText(qint64 count, int unit)
{
    const int n = int(count);
    switch (unit) {
    case 0: return QCoreApplication::translate("RelativeAge", "%n second(s)", nullptr, n);
    case 1: return QCoreApplication::translate("RelativeAge", "%n minute(s)", nullptr, n);
    case 2: return QCoreApplication::translate("RelativeAge", "%n hour(s)", nullptr, n);
    case 3: return QCoreApplication::translate("RelativeAge", "%n day(s)", nullptr, n);
    case 4: return QCoreApplication::translate("RelativeAge", "%n week(s)", nullptr, n);
    case 5: return QCoreApplication::translate("RelativeAge", "%n month(s)", nullptr, n);
    default: return QCoreApplication::translate("RelativeAge", "%n year(s)", nullptr, n);
    }
}

// Without a translation loaded, %n(s) stays as written; spell the English plural out.
QString english(QString text, qint64 count)
{
    return text.replace(QStringLiteral("(s)"), count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

QString relativeAge(const QDateTime& then, const QDateTime& now)
{
    const qint64 seconds = then.secsTo(now);
    const qint64 magnitude = std::llabs(seconds);
    // Seconds in each unit; an age is told in the largest unit it fills.
    static constexpr qint64 sizes[] = {1, 60, 3600, 86400, 7 * 86400, 30 * 86400, 365 * 86400};
    int unit = 0;
    while (unit < 6 && magnitude >= sizes[unit + 1])
        ++unit;
    const qint64 count = magnitude / sizes[unit];
    const QString amount = english(unitText(count, unit), count);
    return seconds >= 0 ? QCoreApplication::translate("RelativeAge", "%1 ago").arg(amount)
                        : QCoreApplication::translate("RelativeAge", "in %1").arg(amount);
}

} // namespace tolvane
