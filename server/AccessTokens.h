#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::server {

// Claims of an access token: a JSON Web Token signed with HS256 under the server's secret.
// The application reads "exp" and "email"; the server also needs the user and the session.
struct AccessClaims {
    std::int64_t userId = 0;
    std::string email;
    std::string sessionId;
    std::int64_t issuedAt = 0;  // seconds since 1970
    std::int64_t expiresAt = 0; // seconds since 1970
};

class AccessTokens {
public:
    explicit AccessTokens(std::string secret) : m_secret(std::move(secret)) {}

    std::string issue(const AccessClaims& claims) const;

    // The claims of a token with a valid signature that has not expired at `now`; none otherwise.
    std::optional<AccessClaims> verify(const std::string& token, std::int64_t now) const;

private:
    std::string m_secret;
};

std::int64_t unixNow();

} // namespace tolvane::server
