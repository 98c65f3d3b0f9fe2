#include "AccountService.h"

#include "Crypto.h"

namespace tolvane::server {

namespace {

constexpr int accountFailureLimit = 5;
constexpr int addressFailureLimit = 20;
constexpr std::chrono::minutes failureWindow{15};

std::string newSessionId() { return crypto::randomToken(18); }

} // namespace

AccountService::AccountService(AccountStore& store, const ServerConfig& config)
    : m_store(store)
    , m_config(config)
    , m_tokens(config.tokenSecret)
    , m_accountFailures(accountFailureLimit, failureWindow)
    , m_addressFailures(addressFailureLimit, failureWindow)
    , m_decoyHash(crypto::hashPassword(crypto::randomToken()))
{
}

bool AccountService::passwordMatches(const std::optional<UserRecord>& user, const std::string& password)
{
    if (password.size() > maxPasswordLength) {
        crypto::verifyPassword(m_decoyHash, "");
        return false;
    }
    if (!user) {
        crypto::verifyPassword(m_decoyHash, password);
        return false;
    }
    return crypto::verifyPassword(user->passwordHash, password);
}

SignInResult AccountService::signIn(const std::string& email, const std::string& password, const std::string& address)
{
    const std::string normalised = normalisedEmail(email);
    const std::string accountKey = "account:" + normalised;
    const std::string addressKey = "address:" + address;
    SignInResult result;
    const auto accountWait = m_accountFailures.blockedFor(accountKey);
    const auto addressWait = m_addressFailures.blockedFor(addressKey);
    if (accountWait || addressWait) {
        result.outcome = SignInResult::Outcome::throttled;
        result.retryAfterSeconds = std::max(accountWait.value_or(0), addressWait.value_or(0));
        return result;
    }

    std::optional<UserRecord> user;
    if (isPlausibleEmail(normalised))
        user = m_store.findUser(normalised);
    if (!passwordMatches(user, password) || user->disabled) {
        m_accountFailures.record(accountKey);
        m_addressFailures.record(addressKey);
        return result;
    }
    m_accountFailures.reset(accountKey);
    result.outcome = SignInResult::Outcome::signedIn;
    result.user = std::move(user);
    return result;
}

IssuedTokens AccountService::issueTokens(const UserRecord& user, const std::string& sessionId,
                                         const std::string& refreshToken)
{
    const std::int64_t now = unixNow();
    AccessClaims claims{user.id, user.email, sessionId, now, now + m_config.accessTokenSeconds};
    return IssuedTokens{m_tokens.issue(claims), refreshToken, claims.expiresAt, m_config.accessTokenSeconds, user};
}

IssuedTokens AccountService::startAppSession(const UserRecord& user)
{
    const std::int64_t now = unixNow();
    SessionRecord session{newSessionId(), user.id, SessionKind::app, now, std::nullopt, std::nullopt};
    m_store.createSession(session);
    const std::string refreshToken = crypto::randomToken();
    m_store.addRefreshToken(crypto::sha256Hex(refreshToken), session.id, now,
                            now + std::int64_t(m_config.refreshTokenDays) * 86400);
    return issueTokens(user, session.id, refreshToken);
}

RenewalResult AccountService::renew(const std::string& refreshToken)
{
    const std::int64_t now = unixNow();
    const std::string replacement = crypto::randomToken();
    const RotationResult rotation =
        m_store.rotateRefreshToken(crypto::sha256Hex(refreshToken), crypto::sha256Hex(replacement), now,
                                   now + std::int64_t(m_config.refreshTokenDays) * 86400);
    RenewalResult result;
    switch (rotation.outcome) {
    case RotationResult::Outcome::rotated:
        result.outcome = RenewalResult::Outcome::renewed;
        result.tokens = issueTokens(*rotation.user, rotation.sessionId, replacement);
        break;
    case RotationResult::Outcome::reused:
        result.outcome = RenewalResult::Outcome::reused;
        break;
    case RotationResult::Outcome::rejected:
        break;
    }
    return result;
}

std::optional<std::pair<AccessClaims, UserRecord>> AccountService::authenticate(const std::string& accessToken)
{
    const std::int64_t now = unixNow();
    std::optional<AccessClaims> claims = m_tokens.verify(accessToken, now);
    if (!claims)
        return std::nullopt;
    std::optional<UserRecord> user = m_store.activeSessionUser(claims->sessionId, now);
    if (!user || user->id != claims->userId)
        return std::nullopt;
    return std::make_pair(std::move(*claims), std::move(*user));
}

std::string AccountService::startWebSession(const UserRecord& user)
{
    const std::int64_t now = unixNow();
    const std::string cookie = crypto::randomToken();
    m_store.createSession(SessionRecord{newSessionId(), user.id, SessionKind::web, now,
                                        now + std::int64_t(m_config.webSessionHours) * 3600, crypto::sha256Hex(cookie)});
    return cookie;
}

std::optional<WebSession> AccountService::webSession(const std::string& cookie)
{
    if (cookie.empty() || cookie.size() > 128)
        return std::nullopt;
    auto found = m_store.findWebSession(crypto::sha256Hex(cookie), unixNow());
    if (!found)
        return std::nullopt;
    return WebSession{std::move(found->first), std::move(found->second)};
}

void AccountService::endSession(const std::string& sessionId) { m_store.revokeSession(sessionId, unixNow()); }

void AccountService::signOutEverywhere(std::int64_t userId) { m_store.revokeUserSessions(userId, unixNow(), std::nullopt); }

AccountService::PasswordChange AccountService::changePassword(const WebSession& session, const std::string& current,
                                                              const std::string& replacement, const std::string& address)
{
    const std::string accountKey = "account:" + session.user.email;
    if (m_accountFailures.blockedFor(accountKey) || m_addressFailures.blockedFor("address:" + address))
        return PasswordChange::throttled;
    if (!passwordMatches(session.user, current)) {
        m_accountFailures.record(accountKey);
        m_addressFailures.record("address:" + address);
        return PasswordChange::wrongPassword;
    }
    if (replacement.size() < minPasswordLength)
        return PasswordChange::tooShort;
    if (replacement.size() > maxPasswordLength)
        return PasswordChange::tooLong;
    m_store.setPasswordHash(session.user.id, crypto::hashPassword(replacement));
    m_store.revokeUserSessions(session.user.id, unixNow(), session.session.id);
    return PasswordChange::changed;
}

AccountService::AddUser AccountService::addUser(const std::string& email, const std::string& password)
{
    const std::string normalised = normalisedEmail(email);
    if (!isPlausibleEmail(normalised))
        return AddUser::invalidEmail;
    if (password.size() < minPasswordLength || password.size() > maxPasswordLength)
        return AddUser::badPassword;
    return m_store.createUser(normalised, crypto::hashPassword(password), unixNow()) ? AddUser::added
                                                                                     : AddUser::exists;
}

} // namespace tolvane::server
