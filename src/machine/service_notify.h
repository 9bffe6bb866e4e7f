#pragma once

#include <string_view>

#include "runtime/error.h"

namespace postern::machine {

/// What a notification came to: sent; lost, because the manager's queue was full (a manager
/// that does not read must not hold up the start or the stop); or nothing to do because no
/// service manager asked.
enum class NotifyOutcome { sent, lost, no_manager };

/// Sends `message` (such as "READY=1" or "STATUS=...") as one datagram to the socket named
/// `socket_name`: an absolute path, or an abstract name when it starts with '@'. Never waits.
/// Opens a socket per call: a process sends a handful of these in its life.
runtime::Result<NotifyOutcome> send_notification(std::string_view socket_name, std::string_view message);

/// send_notification to the socket that NOTIFY_SOCKET names; without the variable (or with
/// it empty) nothing is opened and nothing is written. The variable is left in place, so
/// every message of the process goes to the same socket.
runtime::Result<NotifyOutcome> notify_service_manager(std::string_view message);

}  // namespace postern::machine
