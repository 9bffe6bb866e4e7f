#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <algorithm>

#include "runtime/event_loop.h"

namespace postern::runtime {

BlockingPool::BlockingPool(EventLoop& loop, unsigned cap) : loop_(loop), cap_(cap == 0 ? 1 : cap) {}

BlockingPool::~BlockingPool() { shutdown(); }

size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::submit(Job job) { submitted_.push_back(job); }

void BlockingPool::flush() {
  if (submitted_.empty()) return;
  // One thread per few jobs: small reads are done faster by one awake thread than by
  // waking several.
  constexpr size_t jobs_per_thread = 4;
  size_t wanted = (submitted_.size() + jobs_per_thread - 1) / jobs_per_thread;
  size_t wakes = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      submitted_.clear();
      return;
    }
    jobs_.insert(jobs_.end(), submitted_.begin(), submitted_.end());
    const size_t sleeping = idle_ - notified_;
    wakes = std::min(wanted, sleeping);
    notified_ += static_cast<unsigned>(wakes);
    wanted -= wakes;
    while (wanted > 0 && threads_.size() < cap_) {
      threads_.emplace_back([this] { thread_main(); });
      --wanted;
    }
  }
  submitted_.clear();
  for (size_t i = 0; i < wakes; ++i) wake_.notify_one();
}

void BlockingPool::thread_main() {
  pthread_setname_np(pthread_self(), "blocking-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      wake_.wait(lock);
      --idle_;
      if (notified_ > 0) --notified_;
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
    submitted_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace postern::runtime
