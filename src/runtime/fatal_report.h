#pragma once

#include <string>
#include <string_view>

namespace postern::runtime {

/// Writes "fatal: thread '<thread>': <reason>" as one line on standard error; a failed
/// write is ignored. Safe to call from any thread. The report of a fault that ends the
/// process, a worker or one connection.
void report_fault(std::string_view thread, std::string_view reason);

/// Inside a catch block: what() of the exception being handled, or "unknown exception".
std::string caught_reason();

/// The calling thread's name as set with pthread_setname_np.
std::string current_thread_name();

}  // namespace postern::runtime
