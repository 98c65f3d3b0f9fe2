#pragma once

#include "history/HistoryItem.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvane {

class ClipboardAccess;
class HistoryService;

// The model of the history window: the whole stored history (reloaded whenever it changes
// anywhere), the search text and its 250 ms debounced form that the filter uses.
class HistoryViewModel : public QObject {
    Q_OBJECT
public:
    explicit HistoryViewModel(HistoryService& historyService, QObject* parent = nullptr);
    ~HistoryViewModel() override;

    static constexpr int debounceMilliseconds = 250;

    const QList<HistoryItem>& historyItems() const { return m_historyItems; }
    const QString& searchQuery() const { return m_searchQuery; }
    const QString& debouncedSearchQuery() const { return m_debouncedSearchQuery; }
    void setSearchQuery(const QString& query);

    // Items whose shown text or dictated text contains the debounced query, ignoring case.
    QList<HistoryItem> filteredItems() const;
    static QString shownText(const HistoryItem& item);

    void reload();
    void deleteItem(const QUuid& id);
    void clearHistory();
    // Puts the translation when there is one, else the dictated text, on the clipboard.
    QCoro::Task<bool> copyToClipboard(HistoryItem item);

signals:
    void historyItemsChanged();
    void searchQueryChanged(const QString& query);
    void debouncedSearchQueryChanged(const QString& query);

private:
    HistoryService& m_history;
    std::shared_ptr<ClipboardAccess> m_clipboard; // shared with running copies
    QList<HistoryItem> m_historyItems;
    QString m_searchQuery;
    QString m_debouncedSearchQuery;
    QTimer m_debounce;
};

} // namespace tolvane
