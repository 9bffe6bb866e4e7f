#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace postern::runtime {

/// The exit status of a process ended by a fatal error.
inline constexpr int fatal_exit_status = 101;

// A fault ends one connection or one task and is reported; the process goes on. A fatal
// error ends the process. Both are reported with the same one line.

/// Writes "fatal: thread '<thread>': <reason>" as one line on standard error; a failed
/// write is ignored. Safe to call from any thread.
void report_fault(std::string_view thread, std::string_view reason);

/// Inside a catch block: reports the exception being handled as a fault of the calling
/// thread, named by fault_thread_name.
void report_caught_fault();

/// Reports the reason and ends the process at once with fatal_exit_status; any thread. For
/// a thread whose end would leave the process running but no longer serving, so that a
/// supervisor sees it fail and starts it again.
[[noreturn]] void end_process_fatally(std::string_view thread, std::string_view reason);

/// Inside a catch block: what() of the exception being handled, or "unknown exception".
std::string caught_reason();
/// The same for an exception caught earlier.
std::string reason_of(const std::exception_ptr& exception);

/// The calling thread's name as set with pthread_setname_np.
std::string current_thread_name();
/// The calling thread as a fault report names it: "main" for the process's first thread,
/// as every report from there does, whatever the program is called; else its name.
std::string fault_thread_name();

}  // namespace postern::runtime
