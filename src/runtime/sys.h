#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "runtime/sanitizers.h"

namespace postern::runtime::sys {

// Under a sanitizer the calls go through libc, whose wrappers the sanitizer watches.
inline constexpr bool bare = !address_sanitized && !thread_sanitized;

// The system calls of the request path, made without libc's wrappers when `bare`. Those
// wrappers are thread-cancellation points and pay for that on every call; no thread here
// is ever cancelled, so the bare call does the same. Results and errno are as from libc.

inline ssize_t read(int fd, void* data, size_t size) {
  if constexpr (!bare) return ::read(fd, data, size);
  return ::syscall(SYS_read, static_cast<long>(fd), data, size);
}

inline ssize_t write(int fd, const void* data, size_t size) {
  if constexpr (!bare) return ::write(fd, data, size);
  return ::syscall(SYS_write, static_cast<long>(fd), data, size);
}

inline ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  if constexpr (!bare) return ::pread(fd, data, size, offset);
  return ::syscall(SYS_pread64, static_cast<long>(fd), data, size, static_cast<long>(offset));
}

inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if constexpr (!bare) return ::sendmsg(fd, message, flags);
  return ::syscall(SYS_sendmsg, static_cast<long>(fd), message, static_cast<long>(flags));
}

inline int open(const char* path, int flags, unsigned mode) {
  if constexpr (!bare) return ::open(path, flags, mode);
  return static_cast<int>(::syscall(SYS_openat, static_cast<long>(AT_FDCWD), path, static_cast<long>(flags),
                                    static_cast<unsigned long>(mode)));
}

inline int close(int fd) {
  if constexpr (!bare) return ::close(fd);
  return static_cast<int>(::syscall(SYS_close, static_cast<long>(fd)));
}

inline int epoll_wait(int epoll, epoll_event* events, int max_events, int timeout_ms) {
  if constexpr (!bare) return ::epoll_wait(epoll, events, max_events, timeout_ms);
  // epoll_pwait with no mask: the generic syscall table (arm64, riscv64) has no epoll_wait.
  return static_cast<int>(::syscall(SYS_epoll_pwait, static_cast<long>(epoll), events, static_cast<long>(max_events),
                                    static_cast<long>(timeout_ms), nullptr, static_cast<long>(_NSIG / 8)));
}

}  // namespace postern::runtime::sys
