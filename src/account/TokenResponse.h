#pragma once

#include <QByteArray>
#include <QString>

namespace tolvane {

// The body of a successful token renewal. Throws DecodingError for anything else.
struct TokenResponse {
    QString accessToken;
    QString refreshToken;

    static TokenResponse decode(const QByteArray& body);
};

} // namespace tolvane
