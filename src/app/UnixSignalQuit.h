#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace tolvane {

// Turns SIGINT and SIGTERM into an orderly quit of the event loop (the handler only writes
// to a pipe; the quit happens on the main thread).
class UnixSignalQuit : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalQuit(QObject* parent = nullptr);
    ~UnixSignalQuit() override;

signals:
    void quitRequested(int signal);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace tolvane
