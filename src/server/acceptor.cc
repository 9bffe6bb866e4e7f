#include "server/acceptor.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <semaphore>
#include <system_error>

#include "runtime/fatal_report.h"
#include "runtime/fault_injection.h"

namespace postern::server {

runtime::Result<std::unique_ptr<Acceptor>> Acceptor::create(runtime::Fd listener,
                                                            std::shared_ptr<ControlChannel> control) {
  auto loop = runtime::EventLoop::create();
  if (!loop) return std::unexpected(loop.error());
  std::unique_ptr<Acceptor> acceptor(new Acceptor(std::move(*loop), std::move(listener), std::move(control)));
  if (auto watched = acceptor->loop_->watch(acceptor->listener_watch_, acceptor->listener_.get()); !watched) {
    return std::unexpected(watched.error());
  }
  return acceptor;
}

Acceptor::Acceptor(std::unique_ptr<runtime::EventLoop> loop, runtime::Fd listener,
                   std::shared_ptr<ControlChannel> control)
    : loop_(std::move(loop)),
      inbox_(std::make_shared<AcceptorInbox>(*loop_)),
      control_(std::move(control)),
      listener_(std::move(listener)) {
  listener_watch_.on_readable = [](void* self) { static_cast<Acceptor*>(self)->accept_ready(); };
  listener_watch_.owner = this;
}

Acceptor::~Acceptor() {
  if (thread_.joinable()) {
    inbox_->send(StopAccepting{});
    thread_.join();
  }
  // Later announcements from workers fail instead of reaching a loop that is gone.
  inbox_->close();
}

bool Acceptor::add_worker(WorkerLink link) {
  const size_t index = link.index;
  if (!available_.set(index)) return false;
  if (index >= links_.size()) links_.resize(index + 1);
  if (!links_[index].inbox) ++live_links_;
  links_[index] = std::move(link);
  return true;
}

runtime::Result<void> Acceptor::start() {
  // The thread names itself before it runs anything, and start waits for that: whoever is told
  // the server is ready finds the thread so, and so does every fault point the thread reaches.
  std::binary_semaphore named(0);
  try {
    thread_ = std::thread([this, &named] {
      pthread_setname_np(pthread_self(), "acceptor");
      named.release();
      thread_main();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(runtime::Error::from_errno(e.code().value()));
  }
  named.acquire();
  return {};
}

void Acceptor::join() {
  if (thread_.joinable()) thread_.join();
}

void Acceptor::thread_main() {
  loop_->spawn(serve_inbox());
  // Nothing would be accepted any more after a failure, by a process that looks alive to its
  // supervisor: it ends now, so it is started again.
  try {
    loop_->run();
  } catch (...) {
    runtime::end_process_fatally("acceptor", runtime::caught_reason());
  }
  if (!loop_->stopping()) {
    runtime::end_process_fatally("acceptor", "readiness wait failed: " + runtime::Error::last().describe());
  }
  // Connections still in the backlog are refused by the kernel from here on.
  listener_.reset();
  inbox_->close();
  loop_->cancel_tasks();
}

runtime::Task<void> Acceptor::serve_inbox() {
  std::vector<AcceptorEvent> batch;
  for (;;) {
    batch.clear();
    co_await inbox_->receive_all(batch);
    for (auto& event : batch) {
      if (auto* available = std::get_if<WorkerAvailable>(&event)) {
        // A worker that died after announcing itself stays clear.
        if (available->index < links_.size() && links_[available->index].inbox) available_.set(available->index);
      } else if (auto* added = std::get_if<WorkerAdded>(&event)) {
        add_worker(std::move(added->link));
      } else {
        loop_->stop();
        co_return;
      }
    }
    accept_ready();
  }
}

void Acceptor::accept_ready() {
  while (available_.any() && listener_watch_.readable && !backing_off_) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      hand_off(QueuedConnection{runtime::Fd(fd)});
      continue;
    }
    switch (errno) {
      case EAGAIN: listener_watch_.readable = false; return;
      case EINTR:
      case ECONNREFUSED:
      case ECONNABORTED:
      case ECONNRESET: continue;
      default: loop_->spawn(back_off()); return;
    }
  }
}

runtime::Task<void> Acceptor::back_off() {
  // Readiness reported meanwhile is remembered in the watch and acted on afterwards.
  runtime::fault_injection::throw_if_armed("acceptor back-off");
  backing_off_ = true;
  co_await loop_->sleep(backoff);
  backing_off_ = false;
  accept_ready();
}

void Acceptor::hand_off(QueuedConnection connection) {
  // Every worker gone: the socket closes here.
  while (live_links_ > 0) {
    WorkerLink& link = links_[next_];
    next_ = next_ + 1 == links_.size() ? 0 : next_ + 1;
    if (!link.inbox) continue;
    // The acceptor stops accepting while every worker is at its limit, so none below it
    // means one was found gone during this hand-off: the next live one takes it.
    if (!available_.test(link.index) && available_.any()) continue;
    // Counted before the send, so the worker can never release a count not yet added.
    const bool at_limit = link.counter->increment();
    auto returned = link.inbox->send(WorkerMessage{std::move(connection)});
    if (!returned) {
      if (at_limit) available_.clear(link.index);
      return;
    }
    // The worker is gone: skipped until its replacement is added, reported once.
    connection = std::move(std::get<QueuedConnection>(*returned));
    available_.clear(link.index);
    link.inbox.reset();
    link.counter.reset();
    --live_links_;
    control_->send(WorkerFaulted{link.index});
  }
}

}  // namespace postern::server
