#include "platform/Clipboard.h"

#include "platform/WaylandClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <functional>

namespace tolvane {
namespace {

const QString passwordManagerHint = QStringLiteral("x-kde-passwordManagerHint");

using DataFactory = std::function<std::unique_ptr<QMimeData>()>;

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
        m_lastPublished = nullptr;
        co_return;
    }

    QCoro::Task<bool> setText(QString text, bool transient) override
    {
        const DataFactory make = [text, transient] {
            auto data = std::make_unique<QMimeData>();
            data->setText(text);
            if (transient)
                data->setData(passwordManagerHint, QByteArrayLiteral("secret"));
            return data;
        };
        co_return co_await publish(make);
    }

    QCoro::Task<bool> writeItem(QList<ClipboardFormat> formats) override
    {
        const DataFactory make = [formats] {
            auto data = std::make_unique<QMimeData>();
            for (const auto& [format, bytes] : formats)
                data->setData(format, bytes);
            return data;
        };
        co_return co_await publish(make);
    }

    QCoro::Task<bool> writeString(QString text) override
    {
        const DataFactory make = [text] {
            auto data = std::make_unique<QMimeData>();
            data->setText(text);
            return data;
        };
        co_return co_await publish(make);
    }

    QCoro::Task<bool> replacedByOthers() override
    {
        // mimeData() asks the X server who owns the clipboard: our own data means nobody replaced it.
        const QMimeData* current = clipboard()->mimeData();
        if (m_lastPublished && current == m_lastPublished)
            co_return false;
        // Nobody owning it (it was cleared) is not a replacement.
        co_return current && !current->formats().isEmpty();
    }

private:
    static QClipboard* clipboard() { return QGuiApplication::clipboard(); }

    // True when the clipboard really is ours afterwards. Qt reports ownership even when the X server
    // refused it, which happens when Qt's idea of the server time is older than the last change of
    // the selection (another program copied while our event loop was busy). Letting the loop run
    // delivers that change, which brings the time forward, so a second try succeeds.
    QCoro::Task<bool> publish(DataFactory makeData)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                QTimer pause;
                pause.setSingleShot(true);
                pause.start(5);
                co_await qCoro(pause).waitForTimeout();
            }
            QMimeData* data = makeData().release(); // the clipboard owns it from here
            clipboard()->setMimeData(data);
            m_lastPublished = data;
            if (clipboard()->mimeData() == data)
                co_return true;
        }
        co_return false;
    }

    const QMimeData* m_lastPublished = nullptr; // identity only; the clipboard owns and may delete it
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
