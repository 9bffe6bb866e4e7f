#pragma once

namespace postern::runtime {

/// Asks the scheduler to give the calling thread short turns (a slice of 100 µs where the
/// scheduler takes such a request): woken, it then runs before a thread that has used a long
/// turn of the same priority, instead of waiting for that turn to end. Its share of the CPU is
/// unchanged. On a machine shared with busy programs a woken worker then answers at once
/// instead of after their turn.
///
/// The slice is added to what the thread has: its policy, nice value and reset-on-fork flag
/// are written back as they were read, so whatever the operator started it with holds, and no
/// privilege is needed. A thread under a real-time, deadline or idle policy is left alone (the
/// slice means nothing there). False when nothing was changed (that, an older kernel, a
/// filter): the usual slice stays.
bool ask_for_short_slices();

}  // namespace postern::runtime
