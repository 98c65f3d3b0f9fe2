#include "history/HistoryViewModel.h"

#include "core/LogText.h"
#include "core/NotificationHub.h"
#include "history/HistoryService.h"
#include "platform/Clipboard.h"

#include <QLocale>

#include <cstdio>

namespace tolvane {

HistoryViewModel::HistoryViewModel(HistoryService& historyService, QObject* parent)
    : QObject(parent), m_history(historyService), m_clipboard(createDesktopClipboard())
{
    m_historyItems = m_history.loadHistory();
    connect(&NotificationHub::shared(), &NotificationHub::posted, this, [this](const QString& name) {
        if (name == Notifications::historyDidUpdate)
            reload();
    });
    m_debounce.setSingleShot(true);
    m_debounce.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
    m_debounce.setInterval(debounceMilliseconds);
    connect(&m_debounce, &QTimer::timeout, this, [this] {
        if (m_debouncedSearchQuery == m_searchQuery)
            return;
        m_debouncedSearchQuery = m_searchQuery;
        emit debouncedSearchQueryChanged(m_debouncedSearchQuery);
    });
}

HistoryViewModel::~HistoryViewModel() = default;

void HistoryViewModel::setSearchQuery(const QString& query)
{
    if (query == m_searchQuery)
        return;
    m_searchQuery = query;
    m_debounce.start(); // every change restarts the wait
    emit searchQueryChanged(m_searchQuery);
}

QString HistoryViewModel::shownText(const HistoryItem& item) { return item.translatedText.value_or(item.originalText); }

QList<HistoryItem> HistoryViewModel::filteredItems() const
{
    const QString& query = m_debouncedSearchQuery;
    if (query.isEmpty())
        return m_historyItems;
    const QLocale locale;
    const QString needle = locale.toLower(query);
    QList<HistoryItem> result;
    for (const HistoryItem& item : m_historyItems) {
        if (locale.toLower(shownText(item)).contains(needle) || locale.toLower(item.originalText).contains(needle))
            result.append(item);
    }
    return result;
}

void HistoryViewModel::reload()
{
    m_historyItems = m_history.loadHistory();
    emit historyItemsChanged();
}

void HistoryViewModel::deleteItem(const QUuid& id)
{
    m_history.deleteItem(id);
    reload();
}

void HistoryViewModel::clearHistory()
{
    m_history.clearHistory();
    reload();
}

QCoro::Task<bool> HistoryViewModel::copyToClipboard(HistoryItem item)
{
    const QString text = shownText(item);
    const std::shared_ptr<ClipboardAccess> clipboard = m_clipboard; // outlives a closed window
    QCoro::Task<bool> write = clipboard->setText(text, false);
    const bool copied = co_await write;
    if (copied) {
        // Quoted user text is cut short wherever it is echoed.
        const QByteArray line = QStringLiteral("📋 Copied to clipboard: '%1'\n").arg(logExcerpt(text)).toUtf8();
        std::fputs(line.constData(), stdout);
        std::fflush(stdout);
    }
    co_return copied;
}

} // namespace tolvane
