#pragma once

#include "core/Cancellation.h"
#include "core/Error.h"
#include "transcription/ModelCatalog.h"

#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace tolvane {

class ModelDownloadError : public Error {
public:
    enum class Kind { offline, notFound, httpError, diskFull, checksumMismatch, fileError, insecureAddress, cancelled };

    ModelDownloadError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const { return m_kind; }
    QString localizedDescription() const override { return m_detail; }

private:
    Kind m_kind;
    QString m_detail;
};

// Fetches model files into a folder: resumes an interrupted download with an HTTP range
// request, checks the published digest, and only then gives the file its final name, so a
// partial file never looks complete. Network and file work run on a worker thread.
class ModelDownloader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // How a model file already in place is judged complete: by its size, or also by its digest
    // (which reads the whole file).
    enum class Verification { size, checksum };

    // Path of the verified model file in `directory`, downloading it from `source` when missing or
    // incomplete. Throws ModelDownloadError.
    QCoro::Task<QString> ensureModel(ModelFile model, QUrl source, QString directory,
                                     CancellationToken cancellation = {}, Verification verification = Verification::size);

    static QString partialPath(const QString& finalPath) { return finalPath + QStringLiteral(".part"); }

signals:
    // Bytes of the file present so far, its total size (0 while unknown) and the fraction done.
    void progressChanged(qint64 bytes, qint64 total, double fraction);
};

} // namespace tolvane
