#include "account/TolvaneAPIError.h"
#include "core/UrlError.h"
#include "dictation/DictationAdapters.h"
#include "support/SessionFixture.h"

#include <gtest/gtest.h>

using namespace tolvane;

// Only an expired or missing session sends the user to the sign-in page; other failures of
// the token check (offline, server trouble) let the dictation go on.
TEST(SessionAdapter, OnlyExpiredOrMissingSessionsRequireSignIn)
{
    test::SessionFixture fx;
    const SessionAdapter session(*fx.session);
    const struct {
        const char* name;
        std::exception_ptr error;
        bool requiresSignIn;
    } cases[] = {
        {"unauthorized", std::make_exception_ptr(TolvaneAPIError::unauthorized()), true},
        {"notSignedIn", std::make_exception_ptr(TolvaneAPIError::notSignedIn()), true},
        {"serverError", std::make_exception_ptr(TolvaneAPIError::serverError(QStringLiteral("boom"))), false},
        {"invalidResponse", std::make_exception_ptr(TolvaneAPIError::invalidResponse()), false},
        {"offline", std::make_exception_ptr(UrlError(UrlError::notConnectedToInternet)), false},
        {"other", std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session.requiresSignIn(c.error), c.requiresSignIn) << c.name;

    EXPECT_FALSE(session.isSignedIn());
    fx.storeTokens(fx.server.accessToken, fx.server.refreshToken);
    fx.session->handleAuthCallback(fx.server.accessToken, fx.server.refreshToken);
    EXPECT_TRUE(session.isSignedIn());
}
