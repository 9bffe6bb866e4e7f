#pragma once

#include <memory>
#include <optional>

#include "runtime/event_loop.h"
#include "runtime/notifier.h"
#include "runtime/task.h"

namespace postern::server {

/// Catches SIGINT, SIGTERM and SIGQUIT for the stop sequence. The handler only records
/// the first signal and pokes an eventfd, both async-signal-safe.
class SignalWatch {
 public:
  /// Creates the eventfd and installs the three handlers, in that order; a handler
  /// that cannot be installed leaves its signal unwatched.
  static runtime::Result<std::unique_ptr<SignalWatch>> install(runtime::EventLoop& loop);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  /// Detaches the eventfd; the handlers stay and do nothing from then on.
  ~SignalWatch();

  /// Completes when one of the signals has arrived.
  runtime::Task<void> wait();
  /// The first signal caught since installation, if any.
  static std::optional<int> first_signal();

 private:
  SignalWatch(runtime::EventLoop& loop, runtime::Notifier notifier) : loop_(loop), notifier_(std::move(notifier)) {}
  runtime::EventLoop& loop_;
  runtime::Notifier notifier_;  // registered by address: the watch never moves
};

}  // namespace postern::server
