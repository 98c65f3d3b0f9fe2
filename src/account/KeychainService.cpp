#include "account/KeychainService.h"

#include "account/OpenAIEndpointSettings.h"
#include "core/HttpExchange.h"
#include "core/PreferencesStore.h"
#include "core/SharedInstance.h"
#include "platform/SecretStore.h"

namespace tolvane {

KeychainService& KeychainService::shared()
{
    if (KeychainService* installed = SharedInstance<KeychainService>::installed())
        return *installed;
    static KeychainService instance(makeSecretServiceStore(), PreferencesStore::standard());
    return instance;
}

KeychainService::KeychainService(std::unique_ptr<SecretStore> store, PreferencesStore& preferences, QString service)
    : service(std::move(service)), m_store(std::move(store)), m_preferences(preferences)
{
}

KeychainService::~KeychainService() = default;

void KeychainService::storeValue(const QString& itemAccount, const QString& text)
{
    const QByteArray data = text.toUtf8();
    try {
        removeValue(itemAccount);
    } catch (const KeychainError&) {
        // The add below reports what matters.
    }
    int status = m_store->add(service, itemAccount, data);
    if (status == SecretStatus::duplicateItem)
        status = m_store->update(service, itemAccount, data);
    if (status != SecretStatus::success)
        throw KeychainError::unableToSave(status);
}

QString KeychainService::loadValue(const QString& itemAccount)
{
    const SecretLookup lookup = m_store->find(service, itemAccount);
    if (lookup.status != SecretStatus::success)
        throw KeychainError::unableToRetrieve(lookup.status);
    if (!lookup.data)
        throw KeychainError::invalidData();
    const std::optional<QString> text = decodeUtf8(*lookup.data);
    if (!text)
        throw KeychainError::invalidData();
    return *text;
}

void KeychainService::removeValue(const QString& itemAccount)
{
    const int status = m_store->remove(service, itemAccount);
    if (status == SecretStatus::success || status == SecretStatus::itemNotFound || status == -25244)
        return;
    throw KeychainError::unableToDelete(status);
}

QString KeychainService::loadRequestKey()
{
    try {
        return loadAPIKey();
    } catch (const KeychainError& error) {
        const bool missing = error.kind() == KeychainError::Kind::unableToRetrieve && error.status() == SecretStatus::itemNotFound;
        if (missing && OpenAIEndpointSettings::read(m_preferences).acceptsNoKey())
            return {};
        throw;
    }
}

bool KeychainService::isPersonalKeyActive()
{
    // The preference first: when it says no, the keyring round trip is not needed.
    if (!m_preferences.boolValue(QStringLiteral("usePersonalApiKey")).value_or(true))
        return false;
    try {
        loadRequestKey();
    } catch (const Error&) {
        return false;
    }
    return true;
}

} // namespace tolvane
