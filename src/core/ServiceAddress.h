#pragma once

#include "core/Error.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace tolvane {

// The one address rule of every network client: https, or plain http only to this machine
// (localhost, 127.0.0.0/8, ::1), where nothing crosses the network.
bool isSecureOrLoopback(const QUrl& url);
// Whether the URL's host is this machine (localhost, 127.0.0.0/8, ::1).
bool isLoopbackHost(const QUrl& url);

// An environment variable that names an address the rule refuses. Whatever would have used it
// fails with this error instead of going to the built-in host, which the user did not choose
// either once they set the variable.
class AddressOverrideError : public Error {
public:
    AddressOverrideError(QString variable, QString value) : m_variable(std::move(variable)), m_value(std::move(value)) {}

    const QString& variable() const { return m_variable; }
    QString localizedDescription() const override;

private:
    QString m_variable;
    QString m_value;
};

// A base address: built in, or overridden by an environment variable.
class ServiceAddress {
public:
    ServiceAddress() = default;
    ServiceAddress(QUrl url) : m_url(std::move(url)) {} // NOLINT: a plain address converts freely

    // The variable's value when it is set (and passes the rule), else `builtIn`.
    static ServiceAddress fromEnvironment(const char* variable, const QString& builtIn);

    // The address, or AddressOverrideError when the override was refused.
    QUrl url() const;
    // The base followed directly by a path (and query); throws like url().
    QUrl withPath(const QString& pathAndQuery) const;
    const std::optional<AddressOverrideError>& refusal() const { return m_refusal; }
    // An address is given (or an override was refused); false when none is configured.
    bool isSet() const { return m_refusal.has_value() || !m_url.isEmpty(); }

private:
    QUrl m_url;
    std::optional<AddressOverrideError> m_refusal;
};

// A base URL followed directly by a path (and query).
QUrl appendPath(const QUrl& base, const QString& pathAndQuery);

} // namespace tolvane
