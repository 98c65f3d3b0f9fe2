#include "transcription/ModelCatalog.h"

#include "core/PreferencesStore.h"

#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace tolvane {

const std::vector<ModelFile>& ModelCatalog::published()
{
    // Sizes and SHA-1 digests as published with the ggml model files.
    static const std::vector<ModelFile> models{
        {QStringLiteral("tiny"), QStringLiteral("ggml-tiny.bin"), 77'691'713, "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
        {QStringLiteral("base"), QStringLiteral("ggml-base.bin"), 147'951'465, "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
        {QStringLiteral("small"), QStringLiteral("ggml-small.bin"), 487'601'967, "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    };
    return models;
}

const ModelFile* ModelCatalog::find(const QString& name)
{
    for (const auto& model : published()) {
        if (model.name == name)
            return &model;
    }
    return nullptr;
}

const ModelFile& ModelCatalog::defaultFor(qint64 memoryBytes, int cores)
{
    constexpr qint64 GiB = 1024LL * 1024 * 1024;
    if (cores >= 8 && memoryBytes >= 8 * GiB)
        return *find(QStringLiteral("small"));
    if (cores >= 2 && memoryBytes >= 2 * GiB)
        return *find(QStringLiteral("base"));
    return *find(QStringLiteral("tiny"));
}

const ModelFile& ModelCatalog::defaultForThisMachine()
{
    const qint64 memory = qint64(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    return defaultFor(memory, QThread::idealThreadCount());
}

QString ModelCatalog::modelsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tolvane/models");
}

QString ModelCatalog::defaultRepositoryTemplate()
{
    return QStringLiteral("https://huggingface.co/ggerganov/whisper.cpp/resolve/main/{file}");
}

QUrl ModelCatalog::downloadUrl(const QString& fileName)
{
    const QString pattern = PreferencesStore::standard()
                                .stringValue(QStringLiteral("modelRepositoryURL"))
                                .value_or(defaultRepositoryTemplate());
    return QUrl(QString(pattern).replace(QStringLiteral("{file}"), QString::fromUtf8(QUrl::toPercentEncoding(fileName))));
}

} // namespace tolvane
