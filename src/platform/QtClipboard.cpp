#include "platform/Clipboard.h"

#include "platform/WaylandClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QStandardPaths>

namespace tolvane {
namespace {

const QString passwordManagerHint = QStringLiteral("x-kde-passwordManagerHint");

// QClipboard: on X11 Tolvane owns the selection and serves it from its own event loop,
// so the waits of the insertion must keep that loop running.
class QtClipboard final : public ClipboardAccess {
public:
    QCoro::Task<SavedClipboard> save() override
    {
        SavedClipboard saved;
        const QMimeData* current = clipboard()->mimeData();
        if (!current)
            co_return saved;
        for (const QString& format : current->formats()) {
            // Qt lists its own image alias beside the real image/* targets; writing it back would
            // make Qt offer every image format it can encode, under names nobody asked for.
            if (isClipboardMetaTarget(format) || format == QLatin1String("application/x-qt-image"))
                continue;
            // Each read is a round trip to the owner; an unreadable format is left out.
            const QByteArray data = current->data(format);
            if (!data.isEmpty())
                saved.items.append({format, data});
        }
        if (current->hasText())
            saved.string = current->text();
        co_return saved;
    }

    QCoro::Task<> clear() override
    {
        clipboard()->clear();
        co_return;
    }

    QCoro::Task<bool> setText(QString text, bool transient) override
    {
        auto data = std::make_unique<QMimeData>();
        data->setText(text);
        if (transient)
            data->setData(passwordManagerHint, QByteArrayLiteral("secret"));
        co_return publish(std::move(data));
    }

    QCoro::Task<bool> writeItem(QList<ClipboardFormat> formats) override
    {
        auto data = std::make_unique<QMimeData>();
        for (const auto& [format, bytes] : formats)
            data->setData(format, bytes);
        co_return publish(std::move(data));
    }

    QCoro::Task<bool> writeString(QString text) override
    {
        auto data = std::make_unique<QMimeData>();
        data->setText(text);
        co_return publish(std::move(data));
    }

    QCoro::Task<bool> replacedByOthers() override
    {
        if (clipboard()->ownsClipboard())
            co_return false;
        // Nobody owning it (it was cleared) is not a replacement.
        const QMimeData* current = clipboard()->mimeData();
        co_return current && !current->formats().isEmpty();
    }

private:
    static QClipboard* clipboard() { return QGuiApplication::clipboard(); }

    static bool publish(std::unique_ptr<QMimeData> data)
    {
        clipboard()->setMimeData(data.release()); // the clipboard owns it from here
        return clipboard()->ownsClipboard();
    }
};

} // namespace

bool isClipboardMetaTarget(const QString& format)
{
    static const QStringList meta{QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"), QStringLiteral("TIMESTAMP"),
                                  QStringLiteral("SAVE_TARGETS")};
    return meta.contains(format);
}

std::unique_ptr<ClipboardAccess> createQtClipboard() { return std::make_unique<QtClipboard>(); }

std::unique_ptr<ClipboardAccess> createDesktopClipboard()
{
    // A background Wayland client may not own the clipboard; wl-clipboard can.
    if (QGuiApplication::platformName() == QLatin1String("wayland") && waylandClipboardToolsInstalled())
        return createWaylandClipboard();
    return createQtClipboard();
}

} // namespace tolvane
