// Sending the recent log to the account server's support endpoint: when the
// backup server asks for it, when memory use is too high, and once after a
// crash.
#pragma once

#include <string>

#include "conf/config.h"
#include "errors/errors.h"

namespace revozad::log {

// Uploads the cached lines (after fresh stack and heap dumps) under `label`,
// with `login` as the user name of the header. Uses RestApiAddr and AuthToken.
Error SendLogsLabel(const std::string& login, const conf::Config& config, const std::string& label);

// The crash path: the first call in the process closes the log file and
// uploads the log as a "[TICKET]"; later calls do nothing.
void Recover(const conf::Config& config);

// The log text SendLogsLabel sends (exposed for tests).
std::string LogsText(const std::string& login);

}  // namespace revozad::log
