#pragma once

#include <QByteArray>
#include <QString>

namespace tolvane {

// Builds a multipart/form-data body piece by piece, exactly in the order written.
class MultipartBody {
public:
    MultipartBody(QString boundary, qsizetype reserve);

    void addField(const QString& name, const QString& value);
    void addFile(const QString& name, const QString& fileName, const QString& contentType, const QByteArray& bytes);
    QByteArray finish();

    const QString& boundary() const { return m_boundary; }

private:
    QString m_boundary;
    QByteArray m_body;
};

// A new random UUID in its upper-case text form (36 characters).
QString newUppercaseUuid();

} // namespace tolvane
