#include "transcription/Multipart.h"

#include <QUuid>

namespace tolvane {

MultipartBody::MultipartBody(QString boundary, qsizetype reserve) : m_boundary(std::move(boundary))
{
    m_body.reserve(reserve);
}

void MultipartBody::addField(const QString& name, const QString& value)
{
    m_body += "--" + m_boundary.toUtf8() + "\r\n";
    m_body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"\r\n\r\n";
    m_body += value.toUtf8() + "\r\n";
}

void MultipartBody::addFile(const QString& name, const QString& fileName, const QString& contentType,
                            const QByteArray& bytes)
{
    m_body += "--" + m_boundary.toUtf8() + "\r\n";
    m_body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"; filename=\"" + fileName.toUtf8() + "\"\r\n";
    m_body += "Content-Type: " + contentType.toUtf8() + "\r\n\r\n";
    m_body += bytes;
    m_body += "\r\n";
}

QByteArray MultipartBody::finish()
{
    m_body += "--" + m_boundary.toUtf8() + "--\r\n";
    return std::move(m_body);
}

QString newUppercaseUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

} // namespace tolvane
