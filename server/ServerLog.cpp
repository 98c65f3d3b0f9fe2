#include "ServerLog.h"

#include <cstdio>
#include <mutex>

namespace tolvane::server {

void logLine(const char* pictogram, const std::string& message)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s %s\n", pictogram, message.c_str());
    std::fflush(stderr);
}

} // namespace tolvane::server
