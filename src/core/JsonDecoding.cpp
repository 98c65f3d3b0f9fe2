#include "core/JsonDecoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace tolvane::json {

namespace {

QJsonValue presentValue(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        throw DecodingError(QStringLiteral("missing key ") + key);
    return value;
}

[[noreturn]] void typeMismatch(const QString& key)
{
    throw DecodingError(QStringLiteral("wrong type for key ") + key);
}

bool isAbsent(const QJsonValue& value) { return value.isUndefined() || value.isNull(); }

} // namespace

QJsonObject parseObject(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(error.errorString());
    if (!document.isObject())
        throw DecodingError(QStringLiteral("top level is not an object"));
    return document.object();
}

QJsonObject requireObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = presentValue(object, key);
    if (!value.isObject())
        typeMismatch(key);
    return value.toObject();
}

QJsonArray requireArray(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = presentValue(object, key);
    if (!value.isArray())
        typeMismatch(key);
    return value.toArray();
}

QString requireString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = presentValue(object, key);
    if (!value.isString())
        typeMismatch(key);
    return value.toString();
}

bool requireBool(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = presentValue(object, key);
    if (!value.isBool())
        typeMismatch(key);
    return value.toBool();
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return std::nullopt;
    if (!value.isObject())
        typeMismatch(key);
    return value.toObject();
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return std::nullopt;
    if (!value.isString())
        typeMismatch(key);
    return value.toString();
}

std::optional<double> optionalNumber(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return std::nullopt;
    if (!value.isDouble())
        typeMismatch(key);
    return value.toDouble();
}

std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return std::nullopt;
    if (!value.isDouble())
        typeMismatch(key);
    const double number = value.toDouble();
    // Whole numbers only, and only those a 64-bit integer holds exactly.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        typeMismatch(key);
    return qint64(number);
}

std::optional<bool> optionalBool(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return std::nullopt;
    if (!value.isBool())
        typeMismatch(key);
    return value.toBool();
}

} // namespace tolvane::json
