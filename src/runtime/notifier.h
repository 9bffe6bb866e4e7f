#pragma once

#include "runtime/event_loop.h"
#include "runtime/fd.h"

namespace postern::runtime {

/// An eventfd that any thread, or a signal handler, can poke; one loop awaits it.
class Notifier {
 public:
  static Result<Notifier> create();
  Notifier(Notifier&&) noexcept = default;

  /// Async-signal-safe.
  void notify() const;
  /// Registers with the loop that will await it.
  Result<void> attach(EventLoop& loop) { return loop.watch(watch_, fd_.get()); }
  /// Waits until notified at least once since the last wait; clears the count.
  Task<void> wait(EventLoop& loop);
  int fd() const { return fd_.get(); }

 private:
  explicit Notifier(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  IoWatch watch_;
};

}  // namespace postern::runtime
