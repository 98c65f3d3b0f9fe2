#pragma once

#include "account/KeychainError.h"

#include <QString>

#include <memory>

namespace tolvane {

class PreferencesStore;
class SecretStore;

// The application's secrets (the personal OpenAI key and the session tokens) as items of
// one service in the user's keyring. Nothing is cached: every call asks the keyring.
// Without a Secret Service every operation fails with KeychainError; there is no fallback.
class KeychainService {
public:
    static KeychainService& shared();

    KeychainService(std::unique_ptr<SecretStore> store, PreferencesStore& preferences,
                    QString service = QStringLiteral("com.tolvane.apikey"));
    ~KeychainService();

    const QString service;
    const QString account = QStringLiteral("openai");

    void storeAPIKey(const QString& key) { storeValue(account, key); }
    QString loadAPIKey() { return loadValue(account); }
    void removeAPIKey() { removeValue(account); }

    void storeValue(const QString& account, const QString& text);
    QString loadValue(const QString& account);
    void removeValue(const QString& account);

    // The key the personal route sends: the stored one; empty when none is stored and the endpoint
    // set in the settings is on this machine, which needs none. Throws KeychainError otherwise.
    QString loadRequestKey();

    // A stored key (or a key-less endpoint on this machine) is used unless the user switched
    // "usePersonalApiKey" off. Never fails.
    bool isPersonalKeyActive();

private:
    std::unique_ptr<SecretStore> m_store;
    PreferencesStore& m_preferences;
};

} // namespace tolvane
