#pragma once

#include "history/HistoryItem.h"

#include <QList>
#include <QString>
#include <QUuid>

namespace tolvane {

class PreferencesStore;

// The persistent list of results, newest first, kept as one JSON document under one key of
// the preferences store. No copy is kept in memory: every operation reads, changes and
// writes back the whole list, then posts "TolvaneHistoryDidUpdate". Main thread only.
class HistoryService {
public:
    static HistoryService& shared();

    explicit HistoryService(PreferencesStore& preferences);

    const QString userDefaultsKey = QStringLiteral("TolvaneTranscriptionHistory");
    static constexpr int maxHistoryItems = 100;

    // An unreadable stored value reads as an empty list and stays in the store untouched
    // until the next add or delete replaces it.
    QList<HistoryItem> loadHistory() const;
    void addItem(const HistoryItem& item);
    void deleteItem(const QUuid& id);
    void clearHistory();

private:
    QList<HistoryItem> load(bool& unreadable) const;
    bool store(const QList<HistoryItem>& items, bool replacesUnreadable, const QString& encodeFailurePrefix);

    PreferencesStore& m_preferences;
};

} // namespace tolvane
