#include "platform/SecretStore.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <memory>

namespace tolvane {

namespace {

const SecretSchema* itemSchema()
{
    static const SecretSchema schema = {
        "com.tolvane.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// A library failure has no keychain status of its own; its code is never 0 (success).
int statusFor(const GError* error) { return error->code != 0 ? error->code : -1; }

class SecretServiceStore final : public SecretStore {
public:
    int add(const QString& service, const QString& account, const QByteArray& data) override
    {
        const SecretLookup existing = find(service, account);
        if (existing.status == SecretStatus::success)
            return SecretStatus::duplicateItem;
        if (existing.status != SecretStatus::itemNotFound)
            return existing.status;
        return store(service, account, data);
    }

    int update(const QString& service, const QString& account, const QByteArray& data) override
    {
        const SecretLookup existing = find(service, account);
        if (existing.status != SecretStatus::success)
            return existing.status;
        // Storing under the same attributes replaces the item's value.
        return store(service, account, data);
    }

    SecretLookup find(const QString& service, const QString& account) override
    {
        const QByteArray serviceUtf8 = service.toUtf8();
        const QByteArray accountUtf8 = account.toUtf8();
        GError* rawError = nullptr;
        std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
            itemSchema(), nullptr, &rawError, "service", serviceUtf8.constData(), "account",
            accountUtf8.constData(), nullptr));
        ErrorPtr error(rawError);
        if (error)
            return {statusFor(error.get()), std::nullopt};
        if (!value)
            return {SecretStatus::itemNotFound, std::nullopt};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return {SecretStatus::success, QByteArray(bytes, qsizetype(length))};
    }

    int remove(const QString& service, const QString& account) override
    {
        const QByteArray serviceUtf8 = service.toUtf8();
        const QByteArray accountUtf8 = account.toUtf8();
        GError* rawError = nullptr;
        const gboolean removed = secret_password_clear_sync(itemSchema(), nullptr, &rawError, "service",
                                                            serviceUtf8.constData(), "account",
                                                            accountUtf8.constData(), nullptr);
        ErrorPtr error(rawError);
        if (error)
            return statusFor(error.get());
        return removed ? SecretStatus::success : SecretStatus::itemNotFound;
    }

private:
    static int store(const QString& service, const QString& account, const QByteArray& data)
    {
        const QByteArray serviceUtf8 = service.toUtf8();
        const QByteArray accountUtf8 = account.toUtf8();
        const QByteArray label = (service + QLatin1Char('/') + account).toUtf8();
        std::unique_ptr<SecretValue, ValueDeleter> value(
            secret_value_new(data.constData(), data.size(), "application/octet-stream"));
        GError* rawError = nullptr;
        secret_password_store_binary_sync(itemSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(),
                                          nullptr, &rawError, "service", serviceUtf8.constData(), "account",
                                          accountUtf8.constData(), nullptr);
        ErrorPtr error(rawError);
        return error ? statusFor(error.get()) : SecretStatus::success;
    }
};

} // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() { return std::make_unique<SecretServiceStore>(); }

} // namespace tolvane
