#include "account/TokenRenewal.h"

#include <qcoro/qcorosignal.h>

#include <memory>

namespace tolvane {

void TokenRenewal::succeed(QString token)
{
    m_token = std::move(token);
    m_finished = true;
    emit finished();
}

void TokenRenewal::fail(std::exception_ptr error)
{
    m_error = std::move(error);
    m_finished = true;
    emit finished();
}

QCoro::Task<QString> TokenRenewal::result()
{
    if (!m_finished)
        co_await qCoro(this, &TokenRenewal::finished);
    if (m_error)
        std::rethrow_exception(m_error);
    co_return QString(*m_token); // a copy: QCoro moves from lvalues handed to co_return
}

} // namespace tolvane
