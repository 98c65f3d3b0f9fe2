#pragma once

#include "AccessTokens.h"
#include "AccountStore.h"
#include "ServerConfig.h"
#include "WindowLimiter.h"

#include <optional>
#include <string>
#include <variant>

namespace tolvane::server {

struct IssuedTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresAt = 0;
    std::int64_t expiresIn = 0;
    UserRecord user;
};

struct SignInResult {
    enum class Outcome { signedIn, invalid, throttled } outcome = Outcome::invalid;
    std::optional<UserRecord> user;
    int retryAfterSeconds = 0;
};

struct RenewalResult {
    enum class Outcome { renewed, rejected, reused } outcome = Outcome::rejected;
    std::optional<IssuedTokens> tokens;
};

struct WebSession {
    SessionRecord session;
    UserRecord user;
};

// Accounts, passwords and sessions: sign-in with throttling, the app's token pairs with
// rotation, browser sessions, and the checks behind every authorised request.
class AccountService {
public:
    AccountService(AccountStore& store, const ServerConfig& config);

    static constexpr std::size_t minPasswordLength = 8;
    static constexpr std::size_t maxPasswordLength = 1024;

    SignInResult signIn(const std::string& email, const std::string& password, const std::string& address);

    // A new app session and its first token pair.
    IssuedTokens startAppSession(const UserRecord& user);
    RenewalResult renew(const std::string& refreshToken);
    // The user behind a bearer token whose session is live.
    std::optional<std::pair<AccessClaims, UserRecord>> authenticate(const std::string& accessToken);

    // A new browser session; returns the cookie value.
    std::string startWebSession(const UserRecord& user);
    std::optional<WebSession> webSession(const std::string& cookie);
    void endSession(const std::string& sessionId);
    void signOutEverywhere(std::int64_t userId);

    enum class PasswordChange { changed, wrongPassword, throttled, tooShort, tooLong };
    // Ends every other session of the user when the password changes.
    PasswordChange changePassword(const WebSession& session, const std::string& current, const std::string& replacement,
                                  const std::string& address);

    // Administration.
    enum class AddUser { added, exists, invalidEmail, badPassword };
    AddUser addUser(const std::string& email, const std::string& password);

    AccountStore& store() { return m_store; }

private:
    IssuedTokens issueTokens(const UserRecord& user, const std::string& sessionId, const std::string& refreshToken);
    bool passwordMatches(const std::optional<UserRecord>& user, const std::string& password);

    AccountStore& m_store;
    const ServerConfig& m_config;
    AccessTokens m_tokens;
    WindowLimiter m_accountFailures;
    WindowLimiter m_addressFailures;
    std::string m_decoyHash; // verified against for unknown accounts, so they take as long as known ones
};

} // namespace tolvane::server
