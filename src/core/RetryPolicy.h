#pragma once

#include <QRandomGenerator>

#include <cmath>

namespace tolvane {

// Bounded retries with exponential backoff: the wait after failed attempt n (counted from 1)
// is initialDelay × 2^(n−1) × (1 + U[0, jitter]) seconds. Jitter keeps many clients that
// failed together from coming back together.
struct RetryPolicy {
    int maxAttempts = 3;
    double initialDelay = 1.0; // seconds
    double jitter = 0.3;

    bool allowsAttemptAfter(int attempt) const { return attempt < maxAttempts; }

    double delayAfter(int attempt, double random) const
    {
        return initialDelay * std::pow(2.0, attempt - 1) * (1.0 + jitter * random);
    }
    double delayAfter(int attempt) const { return delayAfter(attempt, QRandomGenerator::global()->generateDouble()); }
};

} // namespace tolvane
