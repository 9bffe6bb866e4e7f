#pragma once

#include <string_view>

namespace postern::main_ {

/// Makes sure descriptors 0, 1 and 2 are open, reopening closed ones on /dev/null so no
/// later socket or file takes their numbers. Aborts when that is impossible.
void ensure_standard_descriptors();

/// Sets SIGPIPE to ignore, so a write to a vanished peer fails with EPIPE. Aborts on failure.
void ignore_sigpipe();

/// Keeps freed memory for reuse instead of returning and re-faulting it per file chunk.
void tune_allocator();

/// Writes "Error: <description>" as one line on standard error; failures are ignored.
void report_error(std::string_view description);

/// The whole process: preparation, credentials, server; returns the exit status.
int run();

}  // namespace postern::main_
