#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace tolvane {

// Status codes of the secret store, in the keychain's numbering so that messages and
// decisions read the same everywhere. Other failures carry the library's error code.
namespace SecretStatus {
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
inline constexpr int duplicateItem = -25299;
inline constexpr int interactionNotAllowed = -25308;
} // namespace SecretStatus

struct SecretLookup {
    int status = SecretStatus::success;
    std::optional<QByteArray> data; // set only on success
};

// Generic-password items identified by (service, account) in the user's default collection.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Adds a new item; duplicateItem when one with these attributes already exists.
    virtual int add(const QString& service, const QString& account, const QByteArray& data) = 0;
    // Replaces the value of an existing item; itemNotFound when there is none.
    virtual int update(const QString& service, const QString& account, const QByteArray& data) = 0;
    virtual SecretLookup find(const QString& service, const QString& account) = 0;
    virtual int remove(const QString& service, const QString& account) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
std::unique_ptr<SecretStore> makeSecretServiceStore();

} // namespace tolvane
