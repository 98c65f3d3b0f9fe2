#include "settings/UpdateFeed.h"

#include "core/ServiceAddress.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace tolvane {

namespace {

const QString updateNamespace = QStringLiteral("urn:tolvane:update");
constexpr qsizetype maximumFieldLength = 2048;

// Versions start with a number; anything after the dotted numbers is a suffix.
const QRegularExpression versionPattern(QStringLiteral("^[0-9]+(\\.[0-9]+)*([-+~][0-9A-Za-z.+~-]*)?$"));

QString requireField(const QString& value, const QString& what)
{
    const QString text = value.trimmed();
    if (text.isEmpty())
        throw UpdateFeedError(QStringLiteral("The update feed lists a release without ") + what + QLatin1Char('.'));
    if (text.size() > maximumFieldLength)
        throw UpdateFeedError(
            QStringLiteral("The update feed lists a release whose ") + what + QStringLiteral(" is too long."));
    return text;
}

UpdateItem readItem(QXmlStreamReader& reader)
{
    QString version, displayVersion, link, title, signature;
    while (reader.readNextStartElement()) {
        const auto name = reader.name();
        const bool ours = reader.namespaceUri() == updateNamespace;
        const bool plain = reader.namespaceUri().isEmpty();
        if (ours && name == QLatin1String("version"))
            version = reader.readElementText();
        else if (ours && name == QLatin1String("shortVersionString"))
            displayVersion = reader.readElementText();
        else if (ours && name == QLatin1String("signature"))
            signature = reader.readElementText();
        else if (plain && name == QLatin1String("link"))
            link = reader.readElementText();
        else if (plain && name == QLatin1String("title"))
            title = reader.readElementText();
        else
            reader.skipCurrentElement();
    }
    if (reader.hasError())
        return {};

    UpdateItem item;
    item.version = requireField(version, QStringLiteral("a version"));
    if (!versionPattern.match(item.version).hasMatch())
        throw UpdateFeedError(QStringLiteral("The update feed lists an invalid version."));
    item.displayVersion = displayVersion.trimmed().isEmpty()
        ? item.version
        : requireField(displayVersion, QStringLiteral("a display version"));
    item.downloadPage = QUrl(requireField(link, QStringLiteral("a download page")), QUrl::StrictMode);
    // The page is opened in the browser: only the web, never a local file or another scheme.
    if (!item.downloadPage.isValid() || !isSecureOrLoopback(item.downloadPage))
        throw UpdateFeedError(
            QStringLiteral("The update feed lists a download page that is not a secure web address."));
    item.title = title.trimmed().left(maximumFieldLength);
    item.signature = signature.trimmed().left(maximumFieldLength);
    return item;
}

// Numbers compared by value, however long: without leading zeros the longer is larger.
int compareNumbers(QStringView a, QStringView b)
{
    while (a.size() > 1 && a.front() == QLatin1Char('0'))
        a = a.mid(1);
    while (b.size() > 1 && b.front() == QLatin1Char('0'))
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

std::vector<UpdateItem> parseUpdateFeed(const QByteArray& xml)
{
    if (xml.size() > maximumUpdateFeedBytes)
        throw UpdateFeedError(QStringLiteral("The update feed is too large."));
    QXmlStreamReader reader(xml);
    std::vector<UpdateItem> items;
    bool sawRss = false;
    bool sawChannel = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        // Document types can declare entities that expand far beyond the body; feeds need none.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            throw UpdateFeedError(QStringLiteral("The update feed declares a document type, which is not accepted."));
        if (token != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        if (!sawRss) {
            if (name != QLatin1String("rss"))
                throw UpdateFeedError(QStringLiteral("The update feed is not an RSS document."));
            sawRss = true;
        } else if (name == QLatin1String("channel")) {
            sawChannel = true;
        } else if (name == QLatin1String("item") && sawChannel) {
            UpdateItem item = readItem(reader);
            if (!reader.hasError())
                items.push_back(std::move(item));
        }
    }
    if (reader.hasError())
        throw UpdateFeedError(QStringLiteral("The update feed is not valid XML: ") + reader.errorString()
            + QStringLiteral(" (line ") + QString::number(reader.lineNumber()) + QLatin1Char(')'));
    if (!sawRss || !sawChannel)
        throw UpdateFeedError(QStringLiteral("The update feed has no channel."));
    return items;
}

int compareVersions(const QString& a, const QString& b)
{
    auto split = [](const QString& version) {
        const QString withoutBuild = version.section(QLatin1Char('+'), 0, 0); // build metadata does not order
        qsizetype end = 0;
        while (end < withoutBuild.size() && (withoutBuild[end].isDigit() || withoutBuild[end] == QLatin1Char('.')))
            ++end;
        return std::pair{withoutBuild.left(end).split(QLatin1Char('.'), Qt::SkipEmptyParts), withoutBuild.mid(end)};
    };
    const auto [numbersA, suffixA] = split(a);
    const auto [numbersB, suffixB] = split(b);
    const qsizetype count = std::max(numbersA.size(), numbersB.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QString zero = QStringLiteral("0");
        const int order
            = compareNumbers(i < numbersA.size() ? numbersA[i] : zero, i < numbersB.size() ? numbersB[i] : zero);
        if (order != 0)
            return order;
    }
    if (suffixA.isEmpty() != suffixB.isEmpty())
        return suffixA.isEmpty() ? 1 : -1; // a pre-release comes before its release
    return suffixA.compare(suffixB);
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, const QString& currentVersion)
{
    std::optional<UpdateItem> newest;
    for (const UpdateItem& item : items) {
        if (compareVersions(item.version, currentVersion) > 0
            && (!newest || compareVersions(item.version, newest->version) > 0))
            newest = item;
    }
    return newest;
}

} // namespace tolvane
