#pragma once

#include "ServerConfig.h"

namespace tolvane::server {

// "user add EMAIL", "user list", "user disable EMAIL", "user enable EMAIL". The password of a
// new user is read from the terminal without echo, or as the first line of standard input;
// never from the command line, where other users could see it. Returns the exit code.
int runUserCommand(const ServerConfig& config, int argc, char** argv);

} // namespace tolvane::server
