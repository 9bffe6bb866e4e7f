#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"

namespace postern::runtime {

/// Unbounded multi-producer queue whose single receiver is a coroutine on one loop.
/// Senders take the lock, append, and wake the receiver only when it is waiting, through
/// the loop's one lock-free way in (`EventLoop::post`).
template <typename T>
class Channel {
 public:
  explicit Channel(EventLoop& receiver) : loop_(&receiver) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Any thread. Gives the item back when the receiver has closed the channel.
  std::optional<T> send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::optional<T>(std::move(item));
      items_.push_back(std::move(item));
      if (!waiting_) return std::nullopt;
      waiting_ = false;
      posting_.fetch_add(1, std::memory_order_relaxed);
    }
    // Posted outside the lock: the wake-up may switch to the receiver at once, which must
    // not find the lock still held. close() waits for this post, so the loop is alive.
    loop_->post(wake_);
    posting_.fetch_sub(1, std::memory_order_release);
    return std::nullopt;
  }

  /// Receiver only: waits until at least one item is queued, then moves all of them out.
  auto receive_all(std::vector<T>& out) {
    struct Awaiter {
      Channel& channel;
      std::vector<T>& out;
      bool await_ready() {
        std::lock_guard lock(channel.mutex_);
        return channel.take(out);
      }
      bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(channel.mutex_);
        if (channel.take(out)) return false;
        // The node is the loop's from a sender's post until this resumption: one receiver,
        // so it is never posted twice.
        assert(!channel.waiting_ && "a second receiver waits on the channel");
        channel.wake_.handle = h;
        channel.waiting_ = true;
        return true;
      }
      void await_resume() {
        std::lock_guard lock(channel.mutex_);
        channel.take(out);
      }
      ~Awaiter() {
        std::lock_guard lock(channel.mutex_);
        channel.waiting_ = false;
      }
    };
    return Awaiter{*this, out};
  }

  /// Receiver only: takes what is queued without waiting.
  bool try_receive_all(std::vector<T>& out) {
    std::lock_guard lock(mutex_);
    return take(out);
  }

  /// Receiver only: later sends fail; returns what was still queued.
  std::vector<T> close() {
    std::vector<T> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting_ = false;
      left = std::exchange(items_, {});
    }
    while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    return left;
  }

 private:
  bool take(std::vector<T>& out) {
    if (items_.empty()) return false;
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return true;
  }

  EventLoop* loop_;
  std::mutex mutex_;
  std::vector<T> items_;         // guarded by mutex_
  RemoteResume wake_;            // handle written under mutex_ while no post of it is pending
  bool waiting_ = false;         // guarded by mutex_: the receiver is suspended, wake_ not posted
  bool closed_ = false;          // guarded by mutex_
  std::atomic<int> posting_{0};  // sends between their unlock and the end of their post
};

}  // namespace postern::runtime
