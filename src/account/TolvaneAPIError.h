#pragma once

#include "core/Error.h"

#include <exception>

namespace tolvane {

// Failures of the service API and of the account session, each with the text the user sees.
class TolvaneAPIError : public Error {
public:
    enum class Kind { rateLimited, fileTooLarge, serverError, networkError, unauthorized, invalidResponse, notSignedIn };

    static TolvaneAPIError rateLimited(double retryAfter) { return TolvaneAPIError(Kind::rateLimited, {}, retryAfter); }
    static TolvaneAPIError fileTooLarge(QString message) { return TolvaneAPIError(Kind::fileTooLarge, std::move(message)); }
    static TolvaneAPIError serverError(QString message) { return TolvaneAPIError(Kind::serverError, std::move(message)); }
    static TolvaneAPIError networkError(const std::exception_ptr& underlying);
    static TolvaneAPIError unauthorized() { return TolvaneAPIError(Kind::unauthorized); }
    static TolvaneAPIError invalidResponse() { return TolvaneAPIError(Kind::invalidResponse); }
    static TolvaneAPIError notSignedIn() { return TolvaneAPIError(Kind::notSignedIn); }

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; } // fileTooLarge, serverError, networkError
    double retryAfter() const { return m_retryAfter; }
    QString localizedDescription() const override;

private:
    TolvaneAPIError(Kind kind, QString message = {}, double retryAfter = 0)
        : m_kind(kind), m_message(std::move(message)), m_retryAfter(retryAfter)
    {
    }

    Kind m_kind;
    QString m_message;
    double m_retryAfter;
};

} // namespace tolvane
