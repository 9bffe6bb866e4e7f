#include "main/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/app_factory.h"
#include "auth/credentials.h"
#include "machine/service_notify.h"
#include "runtime/event_loop.h"
#include "runtime/fatal_report.h"
#include "server/server.h"
#include "server/server_settings.h"

namespace postern::main_ {

namespace {

constexpr int exit_start_error = 1;

void reopen_on_dev_null(int fd) {
  int opened = ::open("/dev/null", O_RDWR);
  // The lowest free number is taken, which is the closed one as long as we go in order.
  if (opened != fd) std::abort();
}

// Makes sure descriptors 0, 1 and 2 are open, reopening closed ones on /dev/null so no
// later socket or file takes their numbers. Aborts when that is impossible.
void ensure_standard_descriptors() {
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  bool closed[3] = {};
  for (;;) {
    if (::poll(fds, 3, 0) >= 0) {
      for (int i = 0; i < 3; ++i) closed[i] = (fds[i].revents & POLLNVAL) != 0;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOMEM || errno == EINVAL) {
      for (int i = 0; i < 3; ++i) closed[i] = ::fcntl(i, F_GETFD) == -1 && errno == EBADF;
      break;
    }
    std::abort();
  }
  for (int i = 0; i < 3; ++i) {
    if (closed[i]) reopen_on_dev_null(i);
  }
}

// A write to a vanished peer then fails with EPIPE instead of ending the process.
void ignore_sigpipe() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
}

void tune_allocator() {
  // File chunks are buffers of up to 64 KiB made and freed per chunk. Left to its defaults, malloc
  // hands the freed top of the heap back to the kernel and faults it in again for the
  // next chunk; keeping a few MiB and never mapping chunk-sized blocks avoids both.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// "Error: <description>" as one line on standard error; failures are ignored.
void report_error(std::string_view description) {
  std::string line = "Error: ";
  line += description;
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int run() {
  ensure_standard_descriptors();
  ignore_sigpipe();
  tune_allocator();

  auto main_loop = runtime::EventLoop::create(1);
  if (!main_loop) {
    runtime::report_fault("main", "cannot create the main runtime: " + main_loop.error().describe());
    return runtime::fatal_exit_status;
  }

  auto credentials = auth::read_credentials();
  if (!credentials) {
    report_error(credentials.error());
    return exit_start_error;
  }

  server::ServerSettings settings = server::ServerSettings::for_machine();
  std::string host = settings.bind_host;
  uint16_t port = settings.bind_port;
  auto server = server::Server::create(std::move(settings), app::make_app_factory(std::move(*credentials)));

  server::ServerResult<void> outcome = server->bind(host, port);
  if (outcome) {
    // Only a service manager that asked hears what is served; the start stays silent.
    (void)machine::notify_service_manager("STATUS=listening on " + host + ":" + std::to_string(port) + ", " +
                                          app::describe_site());
    outcome = server->run(**main_loop);
  }
  if (outcome) return 0;
  if (outcome.error().is_fatal()) {
    runtime::report_fault(outcome.error().thread, outcome.error().description);
    return runtime::fatal_exit_status;
  }
  report_error(outcome.error().description);
  return exit_start_error;
}

}  // namespace postern::main_
