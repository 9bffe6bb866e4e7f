#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fd.h"
#include "server/acceptor_wake_queue.h"
#include "server/availability_set.h"
#include "server/worker_link.h"

namespace postern::server {

/// The accept thread: takes connections from the listeners and hands them to the
/// workers in turn, skipping workers at their limit and backing off on accept errors.
class Acceptor {
 public:
  /// Called on the accept thread when a worker is found gone.
  using FaultSink = std::function<void(size_t worker_index)>;

  static constexpr std::chrono::milliseconds reregister_delay{500};
  static constexpr std::chrono::milliseconds backoff_timeout{510};

  /// Creates the readiness set and registers the wake queue in it, edge-triggered.
  static runtime::Result<std::unique_ptr<Acceptor>> create(AcceptorWakeQueue& wake, FaultSink on_fault);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Set-up, before start().
  /// Registers a listening socket under its listener index.
  runtime::Result<void> add_listener(size_t index, runtime::Fd socket);
  void add_link(WorkerLink link) { links_.push_back(std::move(link)); }
  /// Marks a worker available; false for an index the set cannot hold.
  bool make_available(size_t index) { return available_.set(index); }

  /// Starts the thread `acceptor`.
  runtime::Result<void> start();
  /// Waits for the thread to end (after StopAccepting or a fatal error).
  void join();
  /// After join(): why the thread ended on its own, if it did.
  const std::optional<std::string>& fatal_reason() const { return fatal_reason_; }

 private:
  struct ListenerSlot {
    size_t index;
    runtime::Fd socket;
    std::optional<std::chrono::steady_clock::time_point> reregister_at;
  };

  Acceptor(runtime::Fd epoll, AcceptorWakeQueue& wake, FaultSink on_fault);
  void run();
  /// False when the thread must end.
  bool drain_wake_queue();
  void accept_all();
  void accept_on(ListenerSlot& slot);
  void hand_off(QueuedConnection connection);
  void back_off(ListenerSlot& slot);
  void reregister_due();
  bool has_link(size_t index) const;
  void stop_listening();

  runtime::Fd epoll_;
  AcceptorWakeQueue& wake_;
  FaultSink on_fault_;
  std::vector<ListenerSlot> listeners_;
  std::vector<WorkerLink> links_;
  size_t next_ = 0;
  AvailabilitySet available_;
  std::optional<std::chrono::steady_clock::duration> backoff_;
  std::optional<std::string> fatal_reason_;
  std::thread thread_;
};

}  // namespace postern::server
