#include "core/NetworkManagerHolder.h"

#include <QCoreApplication>
#include <QThread>

namespace tolvane {

NetworkManagerHolder::~NetworkManagerHolder()
{
    if (!m_unparented)
        delete m_manager.data(); // still a child of the application object, or already gone (null)
}

QNetworkAccessManager& NetworkManagerHolder::get()
{
    if (!m_manager) {
        QCoreApplication* application = QCoreApplication::instance();
        // A parent must live in the same thread; a worker's manager belongs to the holder alone.
        if (application && application->thread() == QThread::currentThread()) {
            m_manager = new QNetworkAccessManager(application);
        } else {
            m_unparented = std::make_unique<QNetworkAccessManager>();
            m_manager = m_unparented.get();
        }
    }
    return *m_manager;
}

} // namespace tolvane
