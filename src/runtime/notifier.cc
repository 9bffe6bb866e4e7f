/*
 * Turns notifications into coroutine wake-ups through an eventfd; several before one read count as
 * one.
 */
#include "runtime/notifier.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace postern::runtime {

Result<Notifier> Notifier::create() {
  auto fd = Fd::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return Notifier(std::move(*fd));
}

void Notifier::notify() const { notify_eventfd(fd_.get()); }

Task<void> Notifier::wait(EventLoop& loop) {
  for (;;) {
    uint64_t count;
    if (::read(fd_.get(), &count, sizeof count) == sizeof count) co_return;
    // Cleared so the await waits for a new edge; the loop then reads again.
    watch_.readable = false;
    co_await loop.readable(watch_);
  }
}

}  // namespace postern::runtime
