#pragma once

#include "core/Error.h"

#include <QString>

#include <QFuture>

namespace tolvane {

// An audio file whose duration could not be determined.
class MediaError : public Error {
public:
    explicit MediaError(QString reason) : m_reason(std::move(reason)) {}
    QString localizedDescription() const override
    {
        return QStringLiteral("The audio file could not be read: ") + m_reason;
    }

private:
    QString m_reason;
};

// The duration of an audio file in seconds as its container reports it (FFmpeg).
// Blocking; throws MediaError.
double mediaDurationSeconds(const QString& path);

// The same, loaded on a worker thread; co_await the future.
QFuture<double> loadMediaDuration(const QString& path);

} // namespace tolvane
