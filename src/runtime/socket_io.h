#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "runtime/event_loop.h"

namespace postern::runtime {

/// One read(2) on a watched non-blocking descriptor, retried on EINTR.
/// Returns the byte count, 0 at end of stream, or -errno. EAGAIN clears the
/// readiness flag, so the caller awaits the next edge instead of asking again.
ssize_t read_some(IoWatch& watch, char* data, size_t size);

/// One gathering send on a watched non-blocking socket, retried on EINTR.
/// Returns the byte count or -errno; EAGAIN clears the writability flag.
ssize_t write_some(IoWatch& watch, const iovec* parts, int count);

}  // namespace postern::runtime
