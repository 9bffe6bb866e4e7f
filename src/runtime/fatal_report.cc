#include "runtime/fatal_report.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <string>

namespace postern::runtime {

void report_fault(std::string_view thread, std::string_view reason) {
  std::string line = "fatal: thread '";
  line += thread;
  line += "': ";
  line += reason;
  line += '\n';
  // One write keeps the line whole when several threads report at once.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void report_caught_fault() { report_fault(fault_thread_name(), caught_reason()); }

void end_process_fatally(std::string_view thread, std::string_view reason) {
  report_fault(thread, reason);
  // No destructors, no exit handlers: other threads still run and may hold what they use.
  ::_exit(fatal_exit_status);
}

std::string caught_reason() {
  try {
    // With no exception being handled, this rethrow calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string reason_of(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    return caught_reason();
  }
}

std::string current_thread_name() {
  // Linux thread names hold at most 15 characters plus the null.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

std::string fault_thread_name() { return ::gettid() == ::getpid() ? "main" : current_thread_name(); }

}  // namespace postern::runtime
