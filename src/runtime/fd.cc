/*
 * Opens and closes the descriptors an Fd owns, turning a failed creation into an Error read from
 * errno.
 */
#include "runtime/fd.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/sys.h"

namespace postern::runtime {

void Fd::close_owned() noexcept {
  sys::close(fd_);  // EINTR on close must not be retried on Linux
  // Forgotten even if close failed: the number may soon name another file, which a second close
  // would hit.
  fd_ = -1;
}

Result<Fd> Fd::eventfd(unsigned initial, int flags) {
  int fd = ::eventfd(initial, flags);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

void notify_eventfd(int fd) noexcept {
  // An eventfd write takes exactly eight bytes, hence the 64-bit type.
  uint64_t one = 1;
  [[maybe_unused]] auto n = sys::write(fd, &one, sizeof one);
}

Result<Fd> Fd::epoll_create() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

Result<Fd> Fd::open(const char* path, int flags, unsigned mode) {
  int fd;
  // Only an open interrupted by a signal is repeated.
  do {
    fd = sys::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::last());
  return Fd(fd);
}

}  // namespace postern::runtime
