#include "history/HistoryService.h"

#include "core/Logger.h"
#include "core/NotificationHub.h"
#include "core/PreferencesStore.h"
#include "core/SharedInstance.h"
#include "history/HistoryCoding.h"

namespace tolvane {
namespace {

const LogHandle& log() { return Logger::shared().generalLogger; }

void postDidUpdate() { NotificationHub::shared().post(Notifications::historyDidUpdate); }

} // namespace

HistoryService& HistoryService::shared()
{
    if (HistoryService* installed = SharedInstance<HistoryService>::installed())
        return *installed;
    static HistoryService service(PreferencesStore::standard());
    return service;
}

HistoryService::HistoryService(PreferencesStore& preferences) : m_preferences(preferences) {}

QList<HistoryItem> HistoryService::loadHistory() const
{
    bool unreadable = false;
    return load(unreadable);
}

QList<HistoryItem> HistoryService::load(bool& unreadable) const
{
    unreadable = false;
    const std::optional<PreferenceValue> stored = m_preferences.value(userDefaultsKey);
    if (!stored)
        return {};
    unreadable = true;
    if (!std::holds_alternative<QByteArray>(*stored)) {
        log().error(QStringLiteral("Failed to decode history: the stored value is not data"));
        return {};
    }
    auto decoded = decodeHistory(std::get<QByteArray>(*stored));
    if (auto* error = std::get_if<HistoryCodingError>(&decoded)) {
        log().error(QStringLiteral("Failed to decode history: ") + error->description);
        return {};
    }
    unreadable = false;
    return std::get<QList<HistoryItem>>(std::move(decoded));
}

void HistoryService::addItem(const HistoryItem& item)
{
    bool replacesUnreadable = false;
    QList<HistoryItem> items = load(replacesUnreadable);
    items.prepend(item);
    if (items.size() > maxHistoryItems)
        items.resize(maxHistoryItems);
    if (store(items, replacesUnreadable, QStringLiteral("Failed to encode history: ")))
        log().debug(QStringLiteral("💾 History: ") + QString::number(items.size()) + QStringLiteral(" items"));
    postDidUpdate();
}

void HistoryService::deleteItem(const QUuid& id)
{
    bool replacesUnreadable = false;
    QList<HistoryItem> items = load(replacesUnreadable);
    items.removeIf([&](const HistoryItem& item) { return item.id == id; });
    if (store(items, replacesUnreadable, QStringLiteral("Failed to encode history after delete: ")))
        log().debug(QStringLiteral("🗑️ Item deleted"));
    postDidUpdate();
}

void HistoryService::clearHistory()
{
    m_preferences.remove(userDefaultsKey);
    log().info(QStringLiteral("🗑️ History cleared"));
    postDidUpdate();
}

bool HistoryService::store(const QList<HistoryItem>& items, bool replacesUnreadable, const QString& encodeFailurePrefix)
{
    auto encoded = encodeHistory(items);
    if (auto* error = std::get_if<HistoryCodingError>(&encoded)) {
        log().error(encodeFailurePrefix + error->description);
        return false;
    }
    if (replacesUnreadable)
        log().notice(QStringLiteral("⚠️ Replacing the unreadable stored history"));
    m_preferences.setData(userDefaultsKey, std::get<QByteArray>(encoded));
    return true;
}

} // namespace tolvane
