#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace tolvane {

// One release as the update feed announces it.
struct UpdateItem {
    QString version; // compared with the running version ("1.4.2")
    QString displayVersion; // shown to the user; the version when the feed gives none
    QUrl downloadPage; // where the user gets it (opened in the browser, never fetched)
    QString title; // optional
    QString signature; // optional, carried along for the download page
};

// A feed that cannot be used: not XML, not our format, a field missing or unsafe.
class UpdateFeedError : public Error {
public:
    explicit UpdateFeedError(QString description)
        : m_description(std::move(description))
    {
    }
    QString localizedDescription() const override { return m_description; }

private:
    QString m_description;
};

// The largest feed body accepted; anything longer is refused unread.
inline constexpr qint64 maximumUpdateFeedBytes = 1024 * 1024;

// Reads an XML update feed (RSS 2.0 with items in the "urn:tolvane:update" namespace):
//   <item><title/><t:version>1.4.2</t:version><t:shortVersionString>1.4.2</t:shortVersionString>
//         <link>https://…/download</link><t:signature>…</t:signature></item>
// Every item needs a version and a download page (https, or http to a loopback host).
// Throws UpdateFeedError.
std::vector<UpdateItem> parseUpdateFeed(const QByteArray& xml);

// Compares dotted versions numerically ("1.10" > "1.9", "1.2" == "1.2.0"); a suffix marks a
// pre-release ("1.2.0-beta" < "1.2.0"). Returns <0, 0 or >0.
int compareVersions(const QString& a, const QString& b);

// The newest item newer than `currentVersion`, if any.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, const QString& currentVersion);

} // namespace tolvane
