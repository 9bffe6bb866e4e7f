#include "runtime/blocking_pool.h"

#include <pthread.h>

#include "runtime/event_loop.h"

namespace postern::runtime {

BlockingPool::BlockingPool(EventLoop& loop, unsigned cap) : loop_(loop), cap_(cap == 0 ? 1 : cap) {}

BlockingPool::~BlockingPool() { shutdown(); }

size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::submit(Job job) {
  bool wake_one = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    if (idle_ > 0) {
      wake_one = true;
    } else if (threads_.size() < cap_) {
      threads_.emplace_back([this] { thread_main(); });
    }
  }
  if (wake_one) wake_.notify_one();
}

void BlockingPool::thread_main() {
  pthread_setname_np(pthread_self(), "blocking-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    job.fn(job.context);
    loop_.post(job.waiter);
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace postern::runtime
