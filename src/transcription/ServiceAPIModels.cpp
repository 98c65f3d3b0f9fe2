/*
 * Decodes the service API's JSON answers into the structs declared alongside. Each decode parses
 * the body as an object and reads required keys with the require helpers and optional ones with
 * the optional helpers. It fills the request echo only when a "request" object is present.
 */
#include "transcription/ServiceAPIModels.h"

#include "core/JsonDecoding.h"

namespace tolvane {

using namespace json;

TranscribeResponse TranscribeResponse::decode(const QByteArray& body)
{
    const QJsonObject object = parseObject(body);
    // Aggregate initialisation, so the values must follow TranscribeResponse's member order: text,
    // duration, language, then the echo, which starts empty.
    TranscribeResponse response{requireString(object, QStringLiteral("text")), optionalNumber(object, QStringLiteral("duration")),
                                optionalString(object, QStringLiteral("language")), std::nullopt};
    if (const auto echo = optionalObject(object, QStringLiteral("request"))) {
        // Every key inside the echo is optional, so a partial or empty echo still decodes instead
        // of failing the whole response.
        response.request = TranscribeRequestEcho{
            optionalString(*echo, QStringLiteral("language")),   optionalNumber(*echo, QStringLiteral("duration")),
            optionalInteger(*echo, QStringLiteral("fileSizeKB")), optionalString(*echo, QStringLiteral("deviceId")),
            optionalString(*echo, QStringLiteral("appVersion")),
        };
    }
    return response;
}

TranslateResponse TranslateResponse::decode(const QByteArray& body)
{
    const QJsonObject object = parseObject(body);
    TranslateResponse response{requireString(object, QStringLiteral("translatedText")),
                               requireString(object, QStringLiteral("targetLanguage")), std::nullopt};
    if (const auto echo = optionalObject(object, QStringLiteral("request"))) {
        response.request = TranslateRequestEcho{
            optionalString(*echo, QStringLiteral("targetLanguage")),
            optionalInteger(*echo, QStringLiteral("textLen")),
            optionalBool(*echo, QStringLiteral("personalizationContextProvided")),
            optionalBool(*echo, QStringLiteral("personalizationApplied")),
            optionalString(*echo, QStringLiteral("deviceId")),
            optionalString(*echo, QStringLiteral("appVersion")),
        };
    }
    return response;
}

APIErrorResponse APIErrorResponse::decode(const QByteArray& body)
{
    // Unlike the success bodies, every field here is required: a body with no "error" object, or
    // with code, message or retryable missing, fails to decode.
    const QJsonObject detail = requireObject(parseObject(body), QStringLiteral("error"));
    return {requireString(detail, QStringLiteral("code")), requireString(detail, QStringLiteral("message")),
            requireBool(detail, QStringLiteral("retryable"))};
}

} // namespace tolvane
