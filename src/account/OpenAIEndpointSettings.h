#pragma once

#include "core/Error.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace tolvane {

class PreferencesStore;

// An endpoint set in the settings that breaks the address rule: requests fail with it rather than
// go elsewhere.
class EndpointSettingError : public Error {
public:
    explicit EndpointSettingError(QString endpoint) : m_endpoint(std::move(endpoint)) {}
    QString localizedDescription() const override;

private:
    QString m_endpoint;
};

// Where the personal key's requests go, as set in Settings → API Keys: an OpenAI-compatible
// server (a faster-whisper server, LocalAI, a hosted service) and the model names it knows.
// Nothing set: OpenAI itself with the standard models, exactly as without these settings.
struct OpenAIEndpointSettings {
    static inline const QString endpointKey = QStringLiteral("openAIEndpoint");
    static inline const QString transcriptionModelKey = QStringLiteral("openAITranscriptionModel");
    static inline const QString translationModelKey = QStringLiteral("openAITranslationModel");

    QString endpoint;           // base URL as typed, trimmed; empty: none
    QString transcriptionModel; // trimmed; empty: the standard one
    QString translationModel;

    static OpenAIEndpointSettings read(const PreferencesStore& preferences);

    // The base URL when an endpoint is set; throws EndpointSettingError when it breaks the address
    // rule (https, or http only to this machine).
    std::optional<QUrl> baseUrl() const;
    // A server on this machine needs no key; any other does.
    bool acceptsNoKey() const;
};

// Why an endpoint cannot be used (empty is fine: none), in the words the settings show.
std::optional<QString> endpointProblem(const QString& endpoint);

// An endpoint's URL for an API path given after the version ("/audio/transcriptions"): base URLs
// are written with or without their "/v1", as servers document them either way.
QUrl openAICompatibleUrl(const QUrl& base, const QString& pathAfterVersion);

} // namespace tolvane
