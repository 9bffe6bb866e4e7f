#include "server/server_control.h"

#include <signal.h>

#include <future>
#include <string>
#include <thread>

namespace postern::server {

ServerControl::ServerControl(runtime::EventLoop& loop, ControlledParts parts, std::unique_ptr<SignalWatch> signals)
    : loop_(loop),
      parts_(std::move(parts)),
      signals_(std::move(signals)),
      commands_(std::make_shared<ControlChannel>(loop)),
      result_(std::unexpected(ServerError::fatal("main", "the main runtime ended before the server stopped"))) {}

runtime::Task<void> ServerControl::watch_signals(std::shared_ptr<SignalWatch> signals,
                                                 std::shared_ptr<ControlChannel> commands) {
  // The frame owns the watch, so an unfinished wait never outlives what it waits on.
  co_await signals->wait();
  commands->send(SignalArrived{});
}

runtime::Task<void> ServerControl::run() {
  if (signals_) loop_.spawn(watch_signals(signals_, commands_));
  std::vector<ControlCommand> batch;
  while (!stopping_) {
    batch.clear();
    co_await commands_->receive_all(batch);
    for (auto& command : batch) {
      // The signal watch is looked at before every command.
      if (signals_) {
        if (auto number = SignalWatch::first_signal()) {
          stop_server(*number == SIGTERM);
          break;
        }
      }
      if (auto* stop = std::get_if<StopServer>(&command)) {
        stop_server(stop->graceful);
      } else if (auto* faulted = std::get_if<WorkerFaulted>(&command)) {
        replace_worker(faulted->index);
      } else if (auto* fault = std::get_if<FaultWorker>(&command)) {
        for (auto& worker : parts_.workers) {
          if (worker && worker->index() == fault->index) worker->inject_fault();
        }
      }
      if (stopping_) break;
    }
  }
  // Later signals are still caught by the handlers and change nothing.
  signals_.reset();
}

void ServerControl::stop_server(bool graceful) {
  stopping_ = true;
  parts_.wake.push(StopAccepting{});
  std::vector<std::future<bool>> replies;
  for (auto& worker : parts_.workers) {
    if (!worker) continue;
    if (auto reply = worker->request_stop(graceful)) replies.push_back(std::move(*reply));
  }
  // A worker that dies while stopping breaks its promise, which also ends the wait.
  if (graceful) {
    for (auto& reply : replies) reply.wait();
  }
  parts_.acceptor.join();
  if (const auto& reason = parts_.acceptor.fatal_reason()) {
    stop_runtimes();
    finish(std::unexpected(ServerError::fatal("acceptor", *reason)));
    return;
  }
  std::this_thread::sleep_for(parts_.settings.stop_pause);
  stop_runtimes();
  finish({});
}

void ServerControl::stop_runtimes() {
  for (auto& worker : parts_.workers) {
    if (worker) worker->stop_runtime();
  }
  for (auto& worker : parts_.workers) {
    if (worker) worker->join();
  }
}

void ServerControl::finish(ServerResult<void> result) {
  stopping_ = true;
  result_ = std::move(result);
  loop_.stop();
}

void ServerControl::replace_worker(size_t index) {
  std::unique_ptr<Worker>* slot = nullptr;
  for (auto& worker : parts_.workers) {
    if (worker && worker->index() == index) slot = &worker;
  }
  if (!slot) {
    stop_runtimes();
    finish(std::unexpected(ServerError::fatal("main", "no worker with index " + std::to_string(index) + " to replace")));
    return;
  }
  // The old thread has ended or is ending: its inbox is already closed.
  slot->reset();
  auto fresh = parts_.start_worker(index);
  if (!fresh) {
    if (fresh.error().is_fatal()) {
      stop_runtimes();
      finish(std::unexpected(fresh.error()));
    }
    // A replacement that cannot build its service leaves the pool one smaller.
    return;
  }
  *slot = std::move(*fresh);
  parts_.wake.push(WorkerAdded{(*slot)->link()});
}

}  // namespace postern::server
