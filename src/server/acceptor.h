#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "runtime/task.h"
#include "server/availability_set.h"
#include "server/messages.h"

namespace postern::server {

/// The accept thread: takes connections from the listener and hands them to the workers
/// in turn, skipping workers at their limit and backing off on accept errors.
class Acceptor {
 public:
  /// How long the listener rests after an accept error such as EMFILE.
  static constexpr std::chrono::milliseconds backoff{500};

  /// Builds the accept thread's runtime and registers the listener with it. A worker found
  /// gone is reported on `control`.
  static runtime::Result<std::unique_ptr<Acceptor>> create(runtime::Fd listener,
                                                           std::shared_ptr<ControlChannel> control);
  /// Stops the thread if it runs.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  /// Any thread: the queue of WorkerAvailable, WorkerAdded and StopAccepting.
  const std::shared_ptr<AcceptorInbox>& inbox() const { return inbox_; }
  /// Before start(): a worker that may receive connections; false for an index the
  /// availability set cannot hold.
  bool add_worker(WorkerLink link);

  /// Starts the thread `acceptor`.
  runtime::Result<void> start();
  /// Waits for the thread to end after StopAccepting. A failed readiness wait or an
  /// exception ends the process instead, with the fatal-error report.
  void join();

 private:
  Acceptor(std::unique_ptr<runtime::EventLoop> loop, runtime::Fd listener, std::shared_ptr<ControlChannel> control);
  void thread_main();
  runtime::Task<void> serve_inbox();
  void accept_ready();
  runtime::Task<void> back_off();
  void hand_off(QueuedConnection connection);

  std::unique_ptr<runtime::EventLoop> loop_;
  std::shared_ptr<AcceptorInbox> inbox_;
  std::shared_ptr<ControlChannel> control_;
  runtime::Fd listener_;
  runtime::IoWatch listener_watch_;  // registered by address: the acceptor never moves
  bool backing_off_ = false;
  std::vector<WorkerLink> links_;  // by worker index; a gone worker's link has no inbox
  size_t live_links_ = 0;
  size_t next_ = 0;
  AvailabilitySet available_;
  std::thread thread_;
};

}  // namespace postern::server
