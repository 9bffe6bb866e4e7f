#pragma once

namespace postern::runtime {

/// Asks the scheduler to give the calling thread short turns (a slice of 100 µs where the
/// scheduler takes such a request): woken, it then runs before a thread that has used a long
/// turn of the same priority, instead of waiting for that turn to end. Its share of the CPU is
/// unchanged. On a machine shared with busy programs a woken worker then answers at once
/// instead of after their turn. False when refused (an older kernel, a filter): the usual
/// slice stays.
bool ask_for_short_slices();

}  // namespace postern::runtime
