#include "account/TokenResponse.h"

#include "core/JsonDecoding.h"

namespace tolvane {

TokenResponse TokenResponse::decode(const QByteArray& body)
{
    const QJsonObject object = json::parseObject(body);
    return {json::requireString(object, QStringLiteral("access_token")),
            json::requireString(object, QStringLiteral("refresh_token"))};
}

} // namespace tolvane
