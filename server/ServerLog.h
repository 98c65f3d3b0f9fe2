#pragma once

#include <string>

namespace tolvane::server {

// One line on standard error (journald picks it up under systemd): pictogram and message.
// Never give it a password, a token or a cookie.
void logLine(const char* pictogram, const std::string& message);

} // namespace tolvane::server
