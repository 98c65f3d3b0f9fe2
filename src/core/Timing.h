#pragma once

#include <QDateTime>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace tolvane {

// Waits, deadlines and the current time of a network client. Production uses the real
// clock at scale 1; tests shrink every wait and deadline by the same factor.
struct Timing {
    double scale = 1.0;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    std::chrono::milliseconds scaled(double seconds) const
    {
        return std::chrono::milliseconds(std::llround(std::max(0.0, seconds * scale) * 1000.0));
    }

    QCoro::Task<> sleep(double seconds) const { return QCoro::sleepFor(scaled(seconds)); }
};

} // namespace tolvane
