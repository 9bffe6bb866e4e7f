#pragma once

#include <string>
#include <string_view>

namespace postern::runtime {

/// Writes "fatal: thread '<thread>': <reason>" as one line on standard error; a failed
/// write is ignored. Safe to call from any thread.
void report_fatal(std::string_view thread, std::string_view reason);

/// The calling thread's name as set with pthread_setname_np.
std::string current_thread_name();

}  // namespace postern::runtime
