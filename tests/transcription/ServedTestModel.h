#pragma once

#include "ModelRepository.h"
#include "TestModelWriter.h"
#include "core/PreferencesStore.h"
#include "transcription/ModelCatalog.h"

#include <QCryptographicHash>

namespace tolvane::test {

// The small generated model, served by a repository on 127.0.0.1 that the app's model downloads
// use while this lives, and its catalogue entry ("test", checked by its SHA-1).
struct ServedTestModel {
    ServedTestModel()
    {
        const auto bytes = speech::testmodel::makeTestModel({});
        repository.file = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        PreferencesStore::standard().setString(urlKey(), repository.urlTemplate());
        model = {QStringLiteral("test"), QStringLiteral("ggml-test.bin"), repository.file.size(),
                 QCryptographicHash::hash(repository.file, QCryptographicHash::Sha1).toHex()};
    }
    ~ServedTestModel() { PreferencesStore::standard().remove(urlKey()); }
    ServedTestModel(const ServedTestModel&) = delete;
    ServedTestModel& operator=(const ServedTestModel&) = delete;

    static QString urlKey() { return QStringLiteral("modelRepositoryURL"); }

    ModelRepository repository;
    ModelFile model;
};

} // namespace tolvane::test
