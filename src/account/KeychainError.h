#pragma once

#include "core/Error.h"

#include <cstdint>

namespace tolvane {

// A failed keychain operation with the store's status code.
class KeychainError : public Error {
public:
    enum class Kind { unableToSave, unableToRetrieve, unableToDelete, invalidData };

    static KeychainError unableToSave(int32_t status) { return {Kind::unableToSave, status}; }
    static KeychainError unableToRetrieve(int32_t status) { return {Kind::unableToRetrieve, status}; }
    static KeychainError unableToDelete(int32_t status) { return {Kind::unableToDelete, status}; }
    static KeychainError invalidData() { return {Kind::invalidData, 0}; }

    Kind kind() const { return m_kind; }
    int32_t status() const { return m_status; }
    QString localizedDescription() const override
    {
        switch (m_kind) {
        case Kind::unableToSave: return QStringLiteral("Unable to save to keychain (status: %1)").arg(m_status);
        case Kind::unableToRetrieve: return QStringLiteral("Unable to retrieve from keychain (status: %1)").arg(m_status);
        case Kind::unableToDelete: return QStringLiteral("Unable to delete from keychain (status: %1)").arg(m_status);
        case Kind::invalidData: return QStringLiteral("Invalid data in keychain");
        }
        return {};
    }

private:
    KeychainError(Kind kind, int32_t status) : m_kind(kind), m_status(status) {}
    Kind m_kind;
    int32_t m_status;
};

} // namespace tolvane
