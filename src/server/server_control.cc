#include "server/server_control.h"

#include <signal.h>

#include <string>

#include "machine/service_notify.h"
#include "runtime/fault_injection.h"

namespace postern::server {

using machine::notify_service_manager;

namespace {
// A worker builds one HTTP service per listener, named by its position; the server has one.
constexpr size_t listener_position = 0;
}  // namespace

ServerControl::ServerControl(runtime::EventLoop& loop, const ServerSettings& settings,
                             const http::HandlerFactory& app_factory, runtime::Fd listener,
                             std::shared_ptr<ControlChannel> commands)
    : loop_(loop),
      settings_(settings),
      app_factory_(app_factory),
      listener_(std::move(listener)),
      commands_(commands ? std::move(commands) : std::make_shared<ControlChannel>(loop)),
      reports_(std::make_shared<ReportChannel>(loop)),
      trim_(std::make_shared<runtime::AllocatorTrim>(settings.trim_allocator)),
      result_(std::unexpected(ServerError::fatal("main", "the main runtime ended before the server stopped"))) {}

ServerControl::~ServerControl() {
  acceptor_.reset();
  workers_.clear();
}

runtime::Task<void> ServerControl::run() {
  runtime::fault_injection::throw_if_armed("control loop");
  result_ = co_await start();
  if (result_) {
    // A notification that failed, or was lost to a full queue, is not sent again: a supervisor
    // that waits for readiness learns of it by its own time-out; serving goes on regardless.
    (void)notify_service_manager("READY=1");
    auto graceful = co_await serve_commands();
    if (graceful) {
      (void)notify_service_manager("STOPPING=1");
      co_await stop_server(*graceful);
    } else {
      result_ = std::unexpected(std::move(graceful.error()));
    }
  }
  // Later signals are still caught by the handlers and change nothing.
  signals_.reset();
  trim_->stop();
  // After a failed start or a fatal error; a stop has ended them already.
  stop_runtimes();
  commands_->close();
  reports_->close();
  loop_.stop();
}

runtime::Task<ServerResult<void>> ServerControl::start() {
  if (settings_.worker_count > AvailabilitySet::capacity) {
    co_return std::unexpected(ServerError::fatal("main", "worker count " + std::to_string(settings_.worker_count) +
                                                             " exceeds " + std::to_string(AvailabilitySet::capacity)));
  }
  auto acceptor = Acceptor::create(std::move(listener_), commands_);
  if (!acceptor)
    co_return std::unexpected(ServerError::start("cannot create the accept readiness set", acceptor.error()));
  acceptor_ = std::move(*acceptor);
  environment_.emplace(WorkerEnvironment{settings_, app_factory_, acceptor_->inbox(), reports_, trim_});
  // The process's one allocator trim runs here, on the workers' requests.
  loop_.on_tick([trim = trim_](runtime::Instant) { trim->on_tick(); });

  // One after another: the first failure ends the start before the next worker begins.
  for (size_t i = 0; i < settings_.worker_count; ++i) {
    auto worker = co_await start_worker(i);
    if (!worker) co_return std::unexpected(std::move(worker.error()));
    workers_.push_back(std::move(*worker));
  }
  for (auto& worker : workers_) acceptor_->add_worker(worker->link());
  if (auto started = acceptor_->start(); !started) {
    co_return std::unexpected(ServerError::start("can not start the accept thread", started.error()));
  }
  if (settings_.stop_on_signals) {
    // Without an eventfd to poke, the handlers are not installed and the signals keep
    // their default action, which still ends the process.
    if (auto installed = SignalWatch::install(loop_)) {
      signals_ = std::move(*installed);
      loop_.spawn(watch_signals(signals_, commands_));
    }
  }
  co_return ServerResult<void>{};
}

runtime::Task<ServerResult<std::unique_ptr<Worker>>> ServerControl::start_worker(size_t index) {
  auto worker = Worker::start(*environment_, index, next_thread_number_++);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  std::vector<WorkerReport> reports;
  for (;;) {
    reports.clear();
    co_await reports_->receive_all(reports);
    for (const auto& report : reports) {
      if (report.index != index || report.kind == WorkerReport::Kind::stopped) continue;
      if (report.kind == WorkerReport::Kind::start_failed) {
        co_return std::unexpected(
            ServerError::start("can not start server service " + std::to_string(listener_position)));
      }
      co_return std::move(*worker);
    }
  }
}

runtime::Task<void> ServerControl::watch_signals(std::shared_ptr<SignalWatch> signals,
                                                 std::shared_ptr<ControlChannel> commands) {
  // The frame owns the watch, so an unfinished wait never outlives what it waits on.
  co_await signals->wait();
  commands->send(SignalArrived{});
}

runtime::Task<ServerResult<bool>> ServerControl::serve_commands() {
  std::vector<ControlCommand> batch;
  for (;;) {
    batch.clear();
    co_await commands_->receive_all(batch);
    for (auto& command : batch) {
      // The signal watch is looked at before every command.
      if (signals_) {
        if (auto number = SignalWatch::first_signal()) co_return *number == SIGTERM;
      }
      if (auto* stop = std::get_if<StopServer>(&command)) co_return stop->graceful;
      if (auto* faulted = std::get_if<WorkerFaulted>(&command)) {
        if (auto replaced = co_await replace_worker(faulted->index); !replaced) {
          co_return std::unexpected(std::move(replaced.error()));
        }
      }
    }
  }
}

runtime::Task<ServerResult<void>> ServerControl::replace_worker(size_t index) {
  if (index >= workers_.size() || !workers_[index]) {
    co_return std::unexpected(
        ServerError::fatal("main", "no worker with index " + std::to_string(index) + " to replace"));
  }
  // The old thread has ended or is ending: its inbox is already closed.
  workers_[index].reset();
  auto fresh = co_await start_worker(index);
  if (!fresh) {
    // A replacement that cannot build its service leaves the pool one smaller.
    if (fresh.error().is_fatal()) co_return std::unexpected(std::move(fresh.error()));
    co_return ServerResult<void>{};
  }
  workers_[index] = std::move(*fresh);
  acceptor_->inbox()->send(WorkerAdded{workers_[index]->link()});
  co_return ServerResult<void>{};
}

runtime::Task<void> ServerControl::stop_server(bool graceful) {
  // Accepting ends: the accept thread closes the listener when it reads this, so later
  // connections are refused.
  acceptor_->inbox()->send(StopAccepting{});

  // Every worker is asked to stop; the request of one that is gone is answered where it is
  // dropped.
  size_t asked = 0;
  for (auto& worker : workers_) {
    if (!worker) continue;
    worker->request_stop(graceful);
    ++asked;
  }

  // A graceful stop waits for every answer: a worker answers when its last connection has
  // ended or its shutdown time-out has passed.
  if (graceful) {
    std::vector<WorkerReport> answers;
    while (answers.size() < asked) co_await reports_->receive_all(answers);
  }

  // The threads end: the accept thread as soon as it reads StopAccepting (a fatal end of it
  // has ended the process already), the workers' runtimes after the pause, cutting the
  // connections still open.
  acceptor_->join();
  co_await loop_.sleep(settings_.stop_pause);
  stop_runtimes();
}

void ServerControl::stop_runtimes() {
  for (auto& worker : workers_) {
    if (worker) worker->stop_runtime();
  }
  for (auto& worker : workers_) {
    if (worker) worker->join();
  }
}

}  // namespace postern::server
