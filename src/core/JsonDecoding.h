#pragma once

#include "core/Error.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace tolvane {

// A JSON body that does not have the expected shape. Required keys must be present with
// the right type; optional keys may be missing or null but, when present, must have it.
class DecodingError : public Error {
public:
    explicit DecodingError(QString detail) : m_detail(std::move(detail)) {}
    const QString& detail() const { return m_detail; }
    QString localizedDescription() const override
    {
        return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
    }

private:
    QString m_detail;
};

namespace json {

QJsonObject parseObject(const QByteArray& bytes);
QJsonObject requireObject(const QJsonObject& object, const QString& key);
QJsonArray requireArray(const QJsonObject& object, const QString& key);
QString requireString(const QJsonObject& object, const QString& key);
bool requireBool(const QJsonObject& object, const QString& key);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key);
std::optional<QString> optionalString(const QJsonObject& object, const QString& key);
std::optional<double> optionalNumber(const QJsonObject& object, const QString& key);
std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key);
std::optional<bool> optionalBool(const QJsonObject& object, const QString& key);

} // namespace json
} // namespace tolvane
