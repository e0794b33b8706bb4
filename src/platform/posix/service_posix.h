// The POSIX service dispatcher's parts, exposed for its tests.
#pragma once

#include <string_view>

#include "errors/errors.h"
#include "platform/service.h"

namespace revozad::platform::posix {

// True when the parent process is the service manager: process 1, or a
// systemd instance (a user manager).
bool StartedByServiceManager();

// The dispatcher without the start check: signals become controls while the
// handler's Execute runs.
Error ServeService(std::string_view name, ServiceHandler& handler, const StatusReported& reported);

}  // namespace revozad::platform::posix
