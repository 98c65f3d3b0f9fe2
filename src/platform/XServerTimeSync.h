#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace tolvane {

// Brings Qt's idea of the X server time up to date. Qt stamps its clipboard requests with the time
// of the last X event it handled; after another program copied while our event loop was busy that
// time is older than the other program's claim, and the X server and the clipboard owner refuse
// such requests (no ownership, no data) while Qt reports nothing. A property change on a private
// window makes the server send us a freshly stamped event; once Qt has handled it (and, being
// queued after them, every event the server sent before), Qt's time is current.
class XServerTimeSync {
public:
    virtual ~XServerTimeSync() = default;

    // Null unless Qt runs on X11.
    static std::unique_ptr<XServerTimeSync> createForQtConnection();

    // True once Qt has handled the stamped event; false when it did not arrive within `longest`.
    // One catch-up at a time.
    virtual QCoro::Task<bool> catchUp(std::chrono::milliseconds longest = std::chrono::seconds(1)) = 0;
};

} // namespace tolvane
