#include "server/worker.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "http1/connection.h"
#include "http1/http_service.h"
#include "runtime/fatal_report.h"
#include "runtime/scheduling.h"

namespace postern::server {

ServerResult<std::unique_ptr<Worker>> Worker::start(const WorkerEnvironment& environment, size_t index,
                                                    unsigned thread_number) {
  std::string name = "worker-" + std::to_string(thread_number);
  auto loop = runtime::EventLoop::create(environment.settings.blocking_cap);
  if (!loop) return std::unexpected(ServerError::fatal(name, "cannot build the runtime: " + loop.error().describe()));
  std::unique_ptr<Worker> worker(new Worker(environment, index, std::move(name), std::move(*loop)));
  try {
    worker->thread_ = std::thread(&Worker::thread_main, worker.get());
  } catch (const std::system_error& e) {
    return std::unexpected(ServerError::fatal("main", "cannot start thread " + worker->thread_name_ + ": " +
                                                          runtime::Error::from_errno(e.code().value()).describe()));
  }
  return worker;
}

Worker::Worker(const WorkerEnvironment& environment, size_t index, std::string thread_name,
               std::unique_ptr<runtime::EventLoop> loop)
    : environment_(environment),
      index_(index),
      thread_name_(std::move(thread_name)),
      loop_(std::move(loop)),
      counter_(std::make_shared<ConnectionCounter>(environment.settings.connection_limit)),
      inbox_(std::make_shared<WorkerInbox>(*loop_)) {}

Worker::~Worker() {
  stop_runtime();
  join();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::request_stop(bool graceful) {
  // The closed inbox of a gone worker hands the request back: it is answered here.
  auto refused = inbox_->send(WorkerMessage{StopRequest{graceful, index_, environment_.reports}});
  if (refused) std::get<StopRequest>(*refused).answer();
}

void Worker::thread_main() {
  // The kernel places the worker on the CPUs the operator allows; its blocking threads follow
  // it (BlockingPool). Short turns, on top of the nice value and policy it was started with,
  // for it and the blocking threads it starts; asked before it is named, so a thread seen by
  // its name has them.
  runtime::ask_for_short_slices();
  pthread_setname_np(pthread_self(), thread_name_.c_str());
  if (!build_service()) {
    close_inbox();
    environment_.reports->send(WorkerReport{WorkerReport::Kind::start_failed, index_});
    return;
  }
  environment_.reports->send(WorkerReport{WorkerReport::Kind::started, index_});
  loop_->spawn(run_loop());
  try {
    loop_->run();
  } catch (...) {
    runtime::report_caught_fault();
  }
  close_inbox();
  // Connection tasks use the service: they go first.
  loop_->cancel_tasks();
  service_.reset();
  // A stop not yet answered was cut short by a fault or by the end of the runtime.
  if (stop_) stop_->answer();
}

bool Worker::build_service() {
  try {
    auto app = environment_.app_factory();
    if (!app) return false;
    service_ = std::make_unique<http1::HttpService>(*loop_, environment_.settings.http, std::move(app));
  } catch (...) {
    // A factory that throws fails the start exactly like one that returns nothing.
    return false;
  }
  // Each connection's count is released when it is gone, however its task ends.
  service_->on_connection_end([](void* worker) { static_cast<Worker*>(worker)->connection_ended(); }, this);
  service_->request_trims_from(environment_.trim.get());
  return true;
}

void Worker::close_inbox() {
  // Senders learn from the closed inbox that this worker takes nothing more.
  for (auto& message : inbox_->close()) drop(message);
}

runtime::Task<void> Worker::run_loop() {
  bool faulted = false;
  try {
    co_await serve_inbox();
  } catch (...) {
    runtime::report_caught_fault();
    faulted = true;
  }
  close_inbox();
  if (faulted) loop_->stop();
}

runtime::Task<void> Worker::serve_inbox() {
  std::vector<WorkerMessage> batch;
  for (;;) {
    batch.clear();
    co_await inbox_->receive_all(batch);
    auto stop =
        std::ranges::find_if(batch, [](const WorkerMessage& m) { return std::holds_alternative<StopRequest>(m); });
    if (stop == batch.end()) {
      for (auto& message : batch) adopt(std::move(std::get<QueuedConnection>(message)));
      continue;
    }
    // A stop goes before the sockets queued with it, which are never served.
    stop_.emplace(std::move(std::get<StopRequest>(*stop)));
    for (auto& message : batch) {
      if (&message != &*stop) drop(message);
    }
    co_await handle_stop();
    co_return;
  }
}

void Worker::adopt(QueuedConnection connection) {
  // A refused socket's count went back with its Connection, which adopt built and dropped.
  static_cast<void>(service_->adopt(std::move(connection.socket)));
}

void Worker::drop(WorkerMessage& message) {
  if (auto* connection = std::get_if<QueuedConnection>(&message)) {
    connection->socket.reset();
    connection_ended();
  } else {
    std::get<StopRequest>(message).answer();
  }
}

void Worker::drop_queued() {
  std::vector<WorkerMessage> late;
  inbox_->try_receive_all(late);
  for (auto& message : late) drop(message);
}

void Worker::connection_ended() {
  if (counter_->decrement()) environment_.acceptor->send(WorkerAvailable{index_});
}

runtime::Task<void> Worker::handle_stop() {
  const auto& settings = environment_.settings;
  // Sockets handed over since are not served either, so only connections being served are
  // counted: with none, the stop is answered at once.
  drop_queued();
  if (stop_->graceful() && counter_->open() > 0) {
    service_->begin_stop();
    const runtime::Instant stopped_at = runtime::Clock::now();
    do {
      co_await loop_->sleep(settings.graceful_check_interval);
      drop_queued();
    } while (counter_->open() > 0 && runtime::Clock::now() - stopped_at < settings.shutdown_timeout);
  }
  stop_->answer();
}

}  // namespace postern::server
