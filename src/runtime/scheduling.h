#pragma once

#include <sched.h>

namespace postern::runtime {

/// Runs the calling thread as a batch thread: when it wakes it no longer preempts the thread
/// running on its CPU, but waits for that thread to sleep or use up its slice. A loop woken by
/// a blocking thread's completion then lets that thread go back to sleep first, and the accept
/// thread finishes its accepts before the worker it woke runs: a switch saved per hop.
/// A refusal leaves the usual policy, which is only slower.
inline void schedule_as_batch() {
  sched_param none{};
  sched_setscheduler(0, SCHED_BATCH, &none);
}

}  // namespace postern::runtime
