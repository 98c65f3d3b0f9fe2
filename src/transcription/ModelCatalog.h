#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <vector>

namespace tolvane {

// One published Whisper model file in the ggml format.
struct ModelFile {
    QString name;      // "base"
    QString fileName;  // "ggml-base.bin"
    qint64 size = 0;   // of the published file: a file in place of another size is incomplete
    QByteArray sha1;   // hex digest of the published file
};

class ModelCatalog {
public:
    // The multilingual models users can pick, smallest first.
    static const std::vector<ModelFile>& published();
    static const ModelFile* find(const QString& name);

    // The largest model this machine runs comfortably for dictation:
    // small with 8+ cores and 8+ GiB, base with 2+ cores and 2+ GiB, tiny otherwise.
    static const ModelFile& defaultFor(qint64 memoryBytes, int cores);
    static const ModelFile& defaultForThisMachine();

    // Where the models live: $XDG_DATA_HOME/tolvane/models.
    static QString modelsDirectory();

    // Download address of a file: the "modelRepositoryURL" setting (a template in which
    // "{file}" stands for the file name), by default the public ggml model repository.
    static QUrl downloadUrl(const QString& fileName);
    static QString defaultRepositoryTemplate();
};

} // namespace tolvane
