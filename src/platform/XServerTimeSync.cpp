#include "platform/XServerTimeSync.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tolvane {
namespace {

class XcbServerTimeSync final : public XServerTimeSync, private QAbstractNativeEventFilter {
public:
    explicit XcbServerTimeSync(xcb_connection_t* connection) : m_connection(connection)
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        // Never mapped; it exists only to have its property changes reported to us.
        const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        static constexpr char name[] = "_TOLVANE_SERVER_TIME";
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, false, std::strlen(name), name), nullptr);
        if (reply)
            m_property = reply->atom;
        std::free(reply);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~XcbServerTimeSync() override
    {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        xcb_destroy_window(m_connection, m_window);
        xcb_flush(m_connection);
    }

    QCoro::Task<bool> catchUp(std::chrono::milliseconds longest) override
    {
        if (m_property == XCB_ATOM_NONE)
            co_return false;
        // Appending nothing changes nothing, yet the server reports it with its current time.
        xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, m_property, XCB_ATOM_INTEGER, 32, 0, nullptr);
        xcb_flush(m_connection);
        const quint64 awaited = ++m_requested;
        m_awaited = awaited;
        // Fires at the deadline, or on the loop's next turn once the filter has seen the event: a
        // zero timer runs only after Qt has finished handling the event and taken its time.
        m_wake.setSingleShot(true);
        m_wake.start(longest);
        while (m_handled < awaited && m_wake.isActive())
            co_await qCoro(m_wake).waitForTimeout();
        co_return m_handled >= awaited;
    }

private:
    // Sees the event just before Qt takes its time from it; lets it through.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (change->window == m_window && change->atom == m_property && ++m_handled >= m_awaited)
            m_wake.start(0);
        return false;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_property = XCB_ATOM_NONE;
    quint64 m_requested = 0; // each request brings exactly one event, in order
    quint64 m_handled = 0;
    quint64 m_awaited = 0; // of the latest request
    QTimer m_wake;
};

} // namespace

std::unique_ptr<XServerTimeSync> XServerTimeSync::createForQtConnection()
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    return std::make_unique<XcbServerTimeSync>(x11->connection());
}

} // namespace tolvane
