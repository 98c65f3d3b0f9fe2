#pragma once

#include "history/HistoryItem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <variant>

namespace tolvane {

// The stored form of the history: the UTF-8 bytes of one compact JSON array, newest first.
// Dates are seconds since 2001-01-01 00:00:00 UTC, ids upper-case UUIDs, absent optional
// fields are left out.

struct HistoryCodingError {
    QString description;
};

std::variant<QByteArray, HistoryCodingError> encodeHistory(const QList<HistoryItem>& items);
// The whole document or nothing: one malformed element makes it unreadable.
std::variant<QList<HistoryItem>, HistoryCodingError> decodeHistory(const QByteArray& bytes);

double secondsSinceReferenceDate(const QDateTime& time);
QDateTime dateFromReferenceSeconds(double seconds);

} // namespace tolvane
