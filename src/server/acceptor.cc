#include "server/acceptor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace postern::server {

namespace {
constexpr int max_events = 256;

bool epoll_add(int epoll, int fd, uint64_t token, uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

constexpr uint32_t listener_events = EPOLLIN | EPOLLRDHUP;
}  // namespace

runtime::Result<std::unique_ptr<Acceptor>> Acceptor::create(AcceptorWakeQueue& wake, FaultSink on_fault) {
  auto epoll = runtime::Fd::epoll_create();
  if (!epoll) return std::unexpected(epoll.error());
  if (!epoll_add(epoll->get(), wake.fd(), AcceptorWakeQueue::token, EPOLLIN)) {
    return std::unexpected(runtime::OsError::last());
  }
  return std::unique_ptr<Acceptor>(new Acceptor(std::move(*epoll), wake, std::move(on_fault)));
}

Acceptor::Acceptor(runtime::Fd epoll, AcceptorWakeQueue& wake, FaultSink on_fault)
    : epoll_(std::move(epoll)), wake_(wake), on_fault_(std::move(on_fault)) {}

Acceptor::~Acceptor() {
  if (thread_.joinable()) {
    wake_.push(StopAccepting{});
    thread_.join();
  }
}

runtime::Result<void> Acceptor::add_listener(size_t index, runtime::Fd socket) {
  if (!epoll_add(epoll_.get(), socket.get(), index, listener_events)) {
    return std::unexpected(runtime::OsError::last());
  }
  listeners_.push_back(ListenerSlot{index, std::move(socket), std::nullopt});
  return {};
}

runtime::Result<void> Acceptor::start() {
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "acceptor");
      run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(runtime::OsError::from_errno(e.code().value()));
  }
  return {};
}

void Acceptor::join() {
  if (thread_.joinable()) thread_.join();
}

void Acceptor::run() {
  epoll_event events[max_events];
  for (;;) {
    int timeout = -1;
    if (backoff_) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*backoff_).count());
    }
    int n = ::epoll_wait(epoll_.get(), events, max_events, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal_reason_ = "readiness wait failed: " + runtime::OsError::last().describe();
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == AcceptorWakeQueue::token) {
        if (!drain_wake_queue()) {
          listeners_.clear();
          return;
        }
        continue;
      }
      for (auto& slot : listeners_) {
        if (slot.index == token && !slot.reregister_at) accept_on(slot);
      }
    }
    if (backoff_) reregister_due();
  }
  listeners_.clear();
}

bool Acceptor::drain_wake_queue() {
  wake_.clear_wakeups();
  AcceptorEvent event;
  while (wake_.pop(event)) {
    if (auto* available = std::get_if<WorkerAvailable>(&event)) {
      // A worker that died after announcing itself has no link; its bit stays clear.
      if (has_link(available->index)) available_.set(available->index);
      accept_all();
    } else if (auto* added = std::get_if<WorkerAdded>(&event)) {
      if (available_.set(added->link.index)) links_.push_back(std::move(added->link));
      accept_all();
    } else {
      stop_listening();
      return false;
    }
  }
  return true;
}

void Acceptor::stop_listening() {
  for (auto& slot : listeners_) {
    if (!slot.reregister_at) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, slot.socket.get(), nullptr);
    slot.reregister_at.reset();
  }
  backoff_.reset();
}

void Acceptor::accept_all() {
  for (auto& slot : listeners_) {
    if (!slot.reregister_at) accept_on(slot);
  }
}

void Acceptor::accept_on(ListenerSlot& slot) {
  while (available_.any()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(slot.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      hand_off(QueuedConnection{runtime::Fd(fd), slot.index, peer});
      continue;
    }
    switch (errno) {
      case EAGAIN:
        return;
      case EINTR:
      case ECONNREFUSED:
      case ECONNABORTED:
      case ECONNRESET:
        continue;
      default:
        back_off(slot);
        return;
    }
  }
}

void Acceptor::back_off(ListenerSlot& slot) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, slot.socket.get(), nullptr);
  slot.reregister_at = std::chrono::steady_clock::now() + reregister_delay;
  if (!backoff_ || *backoff_ > backoff_timeout) backoff_ = backoff_timeout;
}

void Acceptor::reregister_due() {
  backoff_.reset();
  auto now = std::chrono::steady_clock::now();
  for (auto& slot : listeners_) {
    if (!slot.reregister_at) continue;
    if (*slot.reregister_at > now) {
      auto left = *slot.reregister_at - now;
      if (!backoff_ || *backoff_ > left) backoff_ = left;
      continue;
    }
    slot.reregister_at.reset();
    if (!epoll_add(epoll_.get(), slot.socket.get(), slot.index, listener_events)) {
      back_off(slot);
    }
  }
}

bool Acceptor::has_link(size_t index) const {
  for (const auto& link : links_) {
    if (link.index == index) return true;
  }
  return false;
}

void Acceptor::hand_off(QueuedConnection connection) {
  for (;;) {
    if (links_.empty()) return;  // every worker is gone: the socket closes here
    if (next_ >= links_.size()) next_ = 0;
    WorkerLink& link = links_[next_];
    if (!available_.test(link.index) && available_.any()) {
      next_ = (next_ + 1) % links_.size();
      continue;
    }
    // Counted before the send, so the worker can never release a count not yet added.
    bool at_limit = link.counter->increment();
    auto returned = link.inbox->send(WorkerMessage{std::move(connection)});
    if (!returned) {
      if (at_limit) available_.clear(link.index);
      next_ = (next_ + 1) % links_.size();
      return;
    }
    connection = std::move(std::get<QueuedConnection>(*returned));
    size_t dead = link.index;
    available_.clear(dead);
    links_[next_] = std::move(links_.back());
    links_.pop_back();
    if (next_ >= links_.size()) next_ = 0;
    on_fault_(dead);
  }
}

}  // namespace postern::server
