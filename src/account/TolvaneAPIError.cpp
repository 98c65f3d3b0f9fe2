#include "account/TolvaneAPIError.h"

namespace tolvane {

TolvaneAPIError TolvaneAPIError::networkError(const std::exception_ptr& underlying)
{
    return TolvaneAPIError(Kind::networkError, describeException(underlying));
}

QString TolvaneAPIError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::rateLimited: return QStringLiteral("Too many requests. Please wait a moment.");
    case Kind::fileTooLarge: return m_message;
    case Kind::serverError: return m_message;
    case Kind::networkError: return QStringLiteral("Network error: ") + m_message;
    case Kind::unauthorized: return QStringLiteral("Session expired. Please sign in again.");
    case Kind::invalidResponse: return QStringLiteral("Invalid response from server.");
    case Kind::notSignedIn: return QStringLiteral("Sign in to use this feature.");
    }
    return {};
}

} // namespace tolvane
