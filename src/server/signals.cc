/*
 * Turns the first stop signal into a wake-up of the event loop. The handler shares two atomics
 * with SignalWatch: it stores the signal number and pokes the eventfd, after which wait()
 * completes and first_signal() tells which one came. As that state is process-wide, only one watch
 * can be in use at a time.
 */
#include "server/signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace postern::server {

namespace {
// The only process-wide mutable state: what a signal handler may touch.
std::atomic<int> notify_fd{-1};
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

void on_signal(int number, siginfo_t*, void*) {
  int saved_errno = errno;
  int none = 0;
  // Succeeds only while the value is 0, so a SIGINT after a SIGTERM does not replace it.
  caught_signal.compare_exchange_strong(none, number);
  int fd = notify_fd.load();
  if (fd >= 0) runtime::notify_eventfd(fd);
  errno = saved_errno;
}
}  // namespace

runtime::Result<std::unique_ptr<SignalWatch>> SignalWatch::install(runtime::EventLoop& loop) {
  auto notifier = runtime::Notifier::create();
  if (!notifier) return std::unexpected(notifier.error());
  std::unique_ptr<SignalWatch> watch(new SignalWatch(loop, std::move(*notifier)));
  if (auto attached = watch->notifier_.attach(loop); !attached) return std::unexpected(attached.error());
  caught_signal.store(0);
  // Published before the handlers are installed, so the first signal already finds the eventfd.
  notify_fd.store(watch->notifier_.fd());
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) {
    struct sigaction action{};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
  }
  return watch;
}

// Runs before notifier_ is destroyed, so later signals find no descriptor to poke.
SignalWatch::~SignalWatch() { notify_fd.store(-1); }

runtime::Task<void> SignalWatch::wait() {
  if (caught_signal.load() != 0) co_return;
  co_await notifier_.wait(loop_);
}

std::optional<int> SignalWatch::first_signal() {
  int number = caught_signal.load();
  if (number == 0) return std::nullopt;
  return number;
}

}  // namespace postern::server
