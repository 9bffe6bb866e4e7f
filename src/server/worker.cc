#include "server/worker.h"

#include <pthread.h>
#include <sched.h>

#include <exception>
#include <stdexcept>
#include <system_error>

#include "server/fatal_report.h"
#include "server/http1/connection.h"
#include "server/http1/http_service.h"

namespace postern::server {

ServerResult<std::unique_ptr<Worker>> Worker::start(const WorkerEnvironment& environment, size_t index,
                                                   unsigned thread_number) {
  std::unique_ptr<Worker> worker(new Worker(environment, index, thread_number));
  std::promise<StartReport> started;
  std::future<StartReport> report = started.get_future();
  try {
    worker->thread_ = std::thread(&Worker::thread_main, worker.get(), std::move(started));
  } catch (const std::system_error& e) {
    return std::unexpected(ServerError::fatal(
        "main", "cannot start thread " + worker->thread_name_ + ": " +
                    runtime::OsError::from_errno(e.code().value()).describe()));
  }
  StartReport outcome = report.get();
  if (outcome.error) {
    worker->join();
    return std::unexpected(std::move(*outcome.error));
  }
  return worker;
}

Worker::Worker(const WorkerEnvironment& environment, size_t index, unsigned thread_number)
    : environment_(environment),
      index_(index),
      thread_name_("worker-" + std::to_string(thread_number)),
      counter_(std::make_shared<ConnectionCounter>(environment.settings.connection_limit)) {}

Worker::~Worker() {
  stop_runtime();
  join();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::stop_runtime() {
  std::lock_guard lock(runtime_mutex_);
  if (running_loop_) running_loop_->stop();
}

std::optional<std::future<bool>> Worker::request_stop(bool graceful) {
  StopRequest request{graceful, {}};
  std::future<bool> reply = request.reply.get_future();
  if (!inbox_ || inbox_->send(WorkerMessage{std::move(request)})) return std::nullopt;
  return reply;
}

bool Worker::inject_fault() { return inbox_ && !inbox_->send(WorkerMessage{InjectedFault{}}); }

namespace {
// Keeps a worker on one CPU of the allowed set: workers do not trade places and its
// connections' state stays in that CPU's caches. Its blocking threads undo the pin.
void pin_to_cpu(size_t index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count <= 1) return;
  int wanted = static_cast<int>(index % static_cast<size_t>(count));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || wanted-- != 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    return;
  }
}
}  // namespace

void Worker::thread_main(std::promise<StartReport> started) {
  pthread_setname_np(pthread_self(), thread_name_.c_str());
  pin_to_cpu(index_);
  auto loop = runtime::EventLoop::create(environment_.settings.blocking_cap);
  if (!loop) {
    started.set_value(
        StartReport{ServerError::fatal(thread_name_, "cannot build the runtime: " + loop.error().describe())});
    return;
  }
  loop_ = loop->get();
  inbox_ = std::make_shared<WorkerInbox>(*loop_);

  for (size_t k = 0; k < environment_.listeners.size(); ++k) {
    std::unique_ptr<http1::HttpService> service;
    try {
      if (auto app = environment_.app_factory()) {
        service = std::make_unique<http1::HttpService>(*loop_, environment_.settings.http, std::move(app));
        // Each connection's count is released when it is gone, however its task ends.
        service->on_connection_end([](void* worker) { static_cast<Worker*>(worker)->release_one(); }, this);
      }
    } catch (...) {
      // A factory that throws fails the start exactly like one that returns nothing.
    }
    if (!service) {
      inbox_->close();
      services_.clear();
      started.set_value(StartReport{ServerError::start("can not start server service " + std::to_string(k))});
      return;
    }
    services_.push_back(std::move(service));
  }

  {
    std::lock_guard lock(runtime_mutex_);
    running_loop_ = loop_;
  }
  started.set_value(StartReport{});
  loop_->spawn(run_loop());
  try {
    loop_->run();
  } catch (const std::exception& e) {
    fault_ = e.what();
  } catch (...) {
    fault_ = "unknown exception";
  }
  if (fault_) report_fatal(thread_name_, *fault_);

  {
    std::lock_guard lock(runtime_mutex_);
    running_loop_ = nullptr;
  }
  close_inbox();
  // Connection tasks use the services: they go first.
  loop_->cancel_tasks();
  services_.clear();
  loop->reset();
  loop_ = nullptr;
}

void Worker::close_inbox() {
  for (auto& message : inbox_->close()) {
    if (auto* connection = std::get_if<QueuedConnection>(&message)) discard(std::move(*connection));
  }
}

runtime::Task<void> Worker::run_loop() {
  try {
    co_await serve_inbox();
  } catch (const std::exception& e) {
    fault_ = e.what();
  } catch (...) {
    fault_ = "unknown exception";
  }
  // Senders learn from the closed inbox that this worker takes nothing more.
  close_inbox();
  if (fault_) loop_->stop();
}

runtime::Task<void> Worker::serve_inbox() {
  std::vector<WorkerMessage> batch;
  for (;;) {
    batch.clear();
    co_await inbox_->receive_all(batch);
    std::optional<StopRequest> stop;
    for (auto& message : batch) {
      if (std::holds_alternative<InjectedFault>(message)) throw std::runtime_error("injected fault");
      if (auto* request = std::get_if<StopRequest>(&message); request && !stop) stop = std::move(*request);
    }
    if (stop) {
      std::vector<QueuedConnection> waiting;
      for (auto& message : batch) {
        if (auto* connection = std::get_if<QueuedConnection>(&message)) waiting.push_back(std::move(*connection));
      }
      co_await handle_stop(std::move(*stop), std::move(waiting));
      co_return;
    }
    for (auto& message : batch) admit(std::move(std::get<QueuedConnection>(message)));
  }
}

void Worker::admit(QueuedConnection connection) {
  if (connection.listener_index >= services_.size()) {
    discard(std::move(connection));
    return;
  }
  http1::HttpService& service = *services_[connection.listener_index];
  auto adopted = service.adopt(std::move(connection.socket), connection.peer);
  if (!adopted) {
    release_one();
    return;
  }
  service.serve(std::move(*adopted));
}

void Worker::discard(QueuedConnection connection) {
  connection.socket.reset();
  release_one();
}

void Worker::release_one() {
  if (counter_->release()) environment_.wake.push(WorkerAvailable{index_});
}

runtime::Task<void> Worker::sleep_until(runtime::Instant target) {
  // The loop's timers run on a clock cached up to half a second back; finish in small steps.
  constexpr auto step = std::chrono::milliseconds(20);
  auto left = target - runtime::Clock::now();
  if (left > step) co_await loop_->sleep(environment_.settings.graceful_check_interval);
  while (runtime::Clock::now() < target) co_await loop_->sleep(step);
}

runtime::Task<void> Worker::handle_stop(StopRequest request, std::vector<QueuedConnection> waiting) {
  if (counter_->open() == 0) {
    request.reply.set_value(true);
    co_return;
  }
  if (!request.graceful) {
    for (auto& connection : waiting) discard(std::move(connection));
    request.reply.set_value(false);
    co_return;
  }
  for (auto& service : services_) service->begin_stop();
  const auto& settings = environment_.settings;
  const runtime::Instant stopped_at = runtime::Clock::now();
  for (runtime::Instant check = stopped_at + settings.graceful_check_interval;;
       check += settings.graceful_check_interval) {
    co_await sleep_until(check);
    for (auto& connection : waiting) discard(std::move(connection));
    waiting.clear();
    std::vector<WorkerMessage> late;
    inbox_->try_receive_all(late);
    for (auto& message : late) {
      if (auto* connection = std::get_if<QueuedConnection>(&message)) discard(std::move(*connection));
    }
    if (counter_->open() == 0) {
      request.reply.set_value(true);
      co_return;
    }
    if (runtime::Clock::now() - stopped_at >= settings.shutdown_timeout) {
      request.reply.set_value(false);
      co_return;
    }
  }
}

}  // namespace postern::server
