#pragma once

namespace postern::main_ {

/// The whole process: standard descriptors, SIGPIPE, allocator settings, credentials,
/// server; returns the exit status.
int run();

}  // namespace postern::main_
