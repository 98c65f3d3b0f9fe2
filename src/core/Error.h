#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tolvane {

// Base of every error the application raises. Failing asynchronous operations throw a
// subclass (TranscriptionError, TolvaneAPIError, KeychainError, UrlError, ...); callers
// show localizedDescription() and may inspect the concrete type for decisions.
class Error : public std::exception {
public:
    virtual QString localizedDescription() const = 0;

    const char* what() const noexcept override
    {
        if (m_what.empty()) {
            try {
                m_what = localizedDescription().toStdString();
            } catch (...) {
                return "error";
            }
        }
        return m_what.c_str();
    }

private:
    mutable std::string m_what;
};

// Localized description of any exception caught in a catch-all handler.
QString describeException(const std::exception_ptr& error);

} // namespace tolvane
