#include "transcription/OpenAIModels.h"

#include "core/JsonDecoding.h"

#include <QJsonArray>

namespace tolvane {

WhisperResponse WhisperResponse::decode(const QByteArray& body)
{
    const QJsonObject object = json::parseObject(body);
    return {json::requireString(object, QStringLiteral("text")), json::optionalNumber(object, QStringLiteral("duration")),
            json::optionalString(object, QStringLiteral("language"))};
}

ChatResponse ChatResponse::decode(const QByteArray& body)
{
    const QJsonObject object = json::parseObject(body);
    ChatResponse response;
    for (const QJsonValue& choice : json::requireArray(object, QStringLiteral("choices"))) {
        if (!choice.isObject())
            throw DecodingError(QStringLiteral("choice is not an object"));
        const QJsonObject message = json::requireObject(choice.toObject(), QStringLiteral("message"));
        response.choiceContents.push_back(json::requireString(message, QStringLiteral("content")));
    }
    return response;
}

} // namespace tolvane
