#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace tolvane {

// One token renewal in flight, shared by everyone who asked for a token meanwhile.
class TokenRenewal : public QObject {
    Q_OBJECT
public:
    bool isFinished() const { return m_finished; }
    bool isCancelled() const { return m_cancelled; }
    void cancel() { m_cancelled = true; }

    void succeed(QString token);
    void fail(std::exception_ptr error);

    // The new access token once the renewal ends; rethrows its failure.
    QCoro::Task<QString> result();

signals:
    void finished();

private:
    bool m_finished = false;
    bool m_cancelled = false;
    std::optional<QString> m_token;
    std::exception_ptr m_error;
};

} // namespace tolvane
